// A file descriptor that is closed when it goes out of scope, so every way out closes it.
#pragma once

#include <unistd.h>

#include <utility>

namespace quillmark {

struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    explicit owned_fd(int f) noexcept : fd(f) {}
    owned_fd(owned_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    owned_fd& operator=(owned_fd&&) = delete;
    ~owned_fd() { reset(); }
    void reset() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace quillmark
