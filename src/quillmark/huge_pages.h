// Memory for large, randomly accessed tables and long lines, backed by 2 MiB pages where the
// system allows: one translation entry then covers what would take 512, which spares most of
// the page walks of a hash table much larger than the caches.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <sys/mman.h>

namespace quillmark {

inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Uninitialised memory of at least `bytes`, from the global operator new like every other
// allocation of the program; large requests are aligned to huge pages and marked for them.
// Release with huge_page_free and the same `bytes`. Throws std::bad_alloc.
inline void* huge_page_alloc(std::size_t bytes) {
    if (bytes < huge_page_size) return ::operator new(bytes == 0 ? 1 : bytes);
    if (bytes > static_cast<std::size_t>(-1) - huge_page_size) throw std::bad_alloc();
    const std::size_t rounded = (bytes + huge_page_size - 1) / huge_page_size * huge_page_size;
    void* p = ::operator new(rounded, std::align_val_t{huge_page_size});
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the table just runs slower
    return p;
}

inline void huge_page_free(void* p, std::size_t bytes) noexcept {
    if (bytes < huge_page_size) {
        ::operator delete(p);
    } else {
        ::operator delete(p, std::align_val_t{huge_page_size});
    }
}

// Frees what huge_page_alloc gave for `bytes`.
struct huge_page_deleter {
    std::size_t bytes = 0;
    void operator()(void* p) const noexcept { huge_page_free(p, bytes); }
};

// An array of `n` uninitialised T from huge_page_alloc.
template <class T>
using huge_page_array = std::unique_ptr<T[], huge_page_deleter>;

template <class T>
huge_page_array<T> make_huge_page_array(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    return huge_page_array<T>(static_cast<T*>(huge_page_alloc(bytes)), huge_page_deleter{bytes});
}

// An allocator for std::vector that uses huge_page_alloc.
template <class T>
struct huge_page_allocator {
    using value_type = T;
    huge_page_allocator() = default;
    template <class U>
    huge_page_allocator(const huge_page_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(huge_page_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { huge_page_free(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const huge_page_allocator<U>&) const noexcept { return true; }
};

}  // namespace quillmark
