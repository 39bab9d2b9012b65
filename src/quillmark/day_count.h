// Counting one day's entries of a log file into the count table.
#pragma once

#include <string_view>

#include "quillmark/count_table.h"

namespace quillmark {

// Reads the file open at `fd` to its end once and counts every entry whose date is exactly
// `date`. Blocks of whole lines are matched and counted on threads of their own while the
// file is read; the table comes out exactly as if every line were matched and counted in
// turn, in file order. Throws std::system_error when a read fails, and whatever counting
// throws (std::overflow_error); every thread is stopped first.
results count_day(int fd, std::string_view date);

}  // namespace quillmark
