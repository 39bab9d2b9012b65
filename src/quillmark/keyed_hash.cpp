// The per-run hash key, from the kernel's random source.
#include "quillmark/keyed_hash.h"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

namespace quillmark {

// Fills the key's bytes from getrandom in a loop, because one call may copy fewer bytes than
// asked.
hash_key random_hash_key() {
    hash_key key;
    char* const into = reinterpret_cast<char*>(&key);
    std::size_t got = 0;
    while (got < sizeof key) {
        const ssize_t n = ::getrandom(into + got, sizeof key - got, 0);
        // A signal interrupted the call before it copied anything, so the same request is made
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot draw a hash key");
        got += static_cast<std::size_t>(n);
    }
    return key;
}

}  // namespace quillmark
