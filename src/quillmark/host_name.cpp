// The local host's own name, checked against the system resolver.
#include "quillmark/host_name.h"

#include <cerrno>
#include <netdb.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace quillmark {

// Reads the host name and returns it only if getaddrinfo resolves it; otherwise throws a
// runtime_error naming the host, with the resolver's reason nested inside.
std::string resolved_local_host_name() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
    // even when gethostname truncates it.
    if (::gethostname(name, sizeof name - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the local host name");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the reason is in errno; any other code has its own text from
        // gai_strerror.
        const std::string reason = rc == EAI_SYSTEM ? std::generic_category().message(errno)
                                                    : ::gai_strerror(rc);
        try {
            // Thrown and caught here so that throw_with_nested attaches this reason as the cause.
            throw std::runtime_error(reason);
        } catch (...) {
            std::throw_with_nested(std::runtime_error(
                "the local host name \"" + std::string(name) + "\" does not resolve"));
        }
    }
    ::freeaddrinfo(found);
    return name;
}

}  // namespace quillmark
