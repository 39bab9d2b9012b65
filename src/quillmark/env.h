// Reading an environment variable from the output of the `env` command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

struct command_output {
    int exit_status = 0;  // as returned by waitpid
    std::string out;      // standard output, decoded as UTF-8 with U+FFFD replacement
    std::string err;      // standard error, raw
};

// Runs `argv` (found through PATH as execvp does, no shell), stdin closed at once, stdout and
// stderr drained together, then waits for the exit. Throws std::system_error naming the
// program when it cannot be started.
command_output run_command(const std::vector<std::string>& argv);

// The value of `name` in the text `env` printed: the first line that begins (at the very
// start or after "\n") with name, "=", characters that are neither "=" nor "\n", and "\n".
std::optional<std::string> find_env_value(std::string_view env_output, std::string_view name);

// Runs `env` once and searches its output for `name`.
std::optional<std::string> get_from_env(std::string_view name);

}  // namespace quillmark
