// Replaces every form of the global operator new and delete for the unit tests.
#include "failing_allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quillmark::failing_allocator {
namespace {

// Marks "no failure armed". Allocation numbers start at 1, so -1 matches no count, but `n >=
// first` would hold for every call; should_fail therefore tests for it first.
constexpr long never = -1;

// Allocations since the last arm, the failed ones included, so the numbers given to fail_nth and
// fail_from count from the next call.
std::atomic<long> counted{0};
std::atomic<long> first_failure{never};
std::atomic<bool> only_once{false};
// Both byte counts use malloc_usable_size, so they can exceed the sizes asked for.
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

// Counts every call before it decides. For example, fail_nth(3) makes call 3 return nullptr while
// calls 1, 2, 4 and on succeed, and fail_from(3) makes calls 3, 4 and on all fail.
bool should_fail() noexcept {
    const long n = ++counted;
    const long first = first_failure.load();
    return first != never && (only_once ? n == first : n >= first);
}

void* tracked(void* p) noexcept {
    if (p) {
        const std::size_t now = in_use += ::malloc_usable_size(p);
        std::size_t seen = peak.load();
        // compare_exchange_weak reloads `seen` when it fails. The loop ends once our total is
        // stored or another thread has stored a larger one, so peak never goes down.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return p;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (should_fail()) return nullptr;
    // Makes new(0) still return a distinct non-null pointer.
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return tracked(std::malloc(size));
    // aligned_alloc needs the size rounded up to a multiple of the alignment: size 100 with
    // alignment 64 gives (100 + 63) / 64 * 64 = 128.
    return tracked(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
}

void release(void* p) noexcept {
    if (!p) return;
    // Subtracts the same usable size that tracked added, so freeing everything brings in_use back
    // to where it was.
    in_use -= ::malloc_usable_size(p);
    std::free(p);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (void* p = allocate(size, alignment)) return p;
    throw std::bad_alloc();
}

// Disarms first, so an allocation on another thread during the reset cannot fail against the new
// count with the old setting; the real number is stored last.
void arm(long n, bool once) {
    first_failure = never;
    counted = 0;
    only_once = once;
    first_failure = n;
}

}  // namespace

void fail_nth(long n) { arm(n, true); }
void fail_from(long n) { arm(n, false); }
void never_fail() { arm(never, false); }
long allocations() { return counted; }
std::size_t bytes_in_use() { return in_use; }
std::size_t peak_bytes_in_use() { return peak; }
void reset_peak() { peak = in_use.load(); }

}  // namespace quillmark::failing_allocator

namespace fa = quillmark::failing_allocator;
constexpr std::size_t plain = alignof(std::max_align_t);

// The throwing forms turn nullptr into std::bad_alloc; the nothrow forms below return it as it is.
void* operator new(std::size_t n) { return fa::allocate_or_throw(n, plain); }
void* operator new[](std::size_t n) { return fa::allocate_or_throw(n, plain); }
void* operator new(std::size_t n, std::align_val_t a) {
    return fa::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return fa::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return fa::allocate(n, plain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return fa::allocate(n, plain); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return fa::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return fa::allocate(n, static_cast<std::size_t>(a));
}

// Every delete form ignores size and alignment, since std::free releases memory from both
// std::malloc and std::aligned_alloc.
void operator delete(void* p) noexcept { fa::release(p); }
void operator delete[](void* p) noexcept { fa::release(p); }
void operator delete(void* p, std::size_t) noexcept { fa::release(p); }
void operator delete[](void* p, std::size_t) noexcept { fa::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { fa::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { fa::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { fa::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { fa::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { fa::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { fa::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { fa::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { fa::release(p); }
