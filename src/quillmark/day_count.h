// Counting one day's entries of a log file into the count table.
#pragma once

#include <string_view>

#include "quillmark/count_table.h"

namespace quillmark {

// Reads the file open at `fd` to its end once and counts every entry whose date is exactly
// `date`, in file order. Blocks of whole lines are matched on worker threads while the file
// is read; the counting itself stays on the calling thread, so the table comes out exactly as
// if every line were matched and counted in turn. Throws std::system_error when a read fails,
// and whatever counting throws (std::overflow_error); the workers are stopped first.
results count_day(int fd, std::string_view date);

}  // namespace quillmark
