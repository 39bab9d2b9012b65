// Memory for large, randomly accessed tables, backed by 2 MiB pages where the system allows:
// one translation entry then covers what would take 512, which spares most of the page walks
// of a hash table much larger than the caches.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace quillmark {

inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Uninitialised memory of at least `bytes`; large requests are aligned to huge pages and
// marked for them. Release with std::free. Throws std::bad_alloc.
inline void* huge_page_alloc(std::size_t bytes) {
    if (bytes < huge_page_size) {
        if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
        throw std::bad_alloc();
    }
    const std::size_t rounded = (bytes + huge_page_size - 1) / huge_page_size * huge_page_size;
    void* p = std::aligned_alloc(huge_page_size, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the table just runs slower
    return p;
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
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const huge_page_allocator<U>&) const noexcept { return true; }
};

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace quillmark
