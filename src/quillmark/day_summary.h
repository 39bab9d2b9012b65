// The report lines of one day from one log file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

// Reads `file_path` once, counts the entries whose date is exactly `date`, and returns the
// texts of at most 100 records, most errors first (stable). Throws std::system_error carrying
// the path and the operating system's reason when the file cannot be opened or read.
std::vector<std::string> get_count_lines(const std::string& file_path, std::string_view date);

}  // namespace quillmark
