// One run of the job, from the command line to the printed or mailed report.
#pragma once

#include <string>
#include <vector>

namespace quillmark {

// Recipients from a MAILTO value: cut at every ":", trailing empty pieces dropped; a value
// without ":" (the empty one too) is one recipient.
std::vector<std::string> split_mailto(const std::string& value);

// The log file path: dir, a "/" unless dir already ends with one, and the file name.
std::string join_log_path(const std::string& dir, const std::string& file_name);

// The run. Ends the process through err() on option errors (255) and --help (0); throws on
// every other failure, with the cause nested.
void run(const std::vector<std::string>& args);

}  // namespace quillmark
