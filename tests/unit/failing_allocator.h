// The unit tests' global operator new: it can be told to fail, and it keeps the peak of the
// bytes in use. Every allocation of the program goes through it, those of its threads too.
#pragma once

#include <cstddef>

namespace quillmark::failing_allocator {

// The `n`-th allocation from now on (1 is the next) throws std::bad_alloc; the others work.
void fail_nth(long n);
// The `n`-th allocation from now on and every one after it fail: memory has run out.
void fail_from(long n);
// Every allocation works again.
void never_fail();
// Allocations since the last fail_nth, fail_from or never_fail.
long allocations();

// Bytes allocated and not yet freed now, and their most since reset_peak.
std::size_t bytes_in_use();
std::size_t peak_bytes_in_use();
void reset_peak();

}  // namespace quillmark::failing_allocator
