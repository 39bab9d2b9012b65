// The command line: option table, GNU-style parser, its error texts, help summary and err().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

// Fields left out of a designated initializer start absent (the "{}" keeps g++ from warning).
struct options {
    std::optional<std::string> dir{};
    std::optional<std::vector<std::string>> email{};
    std::optional<std::string> customer{};
    std::optional<std::string> date{};
    bool noemail = false;
    std::string host = "localhost";
    std::int32_t port = 25;
    bool help = false;

    bool operator==(const options&) const = default;
};

// One entry of the option table. `long_opt` holds the long option and, for an option that
// takes a value, a blank and the argument name ("--dir DIR").
struct cli_option {
    std::string_view short_opt;
    std::string_view long_opt;
    std::string_view description;
    std::string_view default_text;  // shown in the help summary; empty when none
    // Stores the value text (already checked by the conversion) into `options`; throws
    // std::invalid_argument with the failure's description when the conversion fails.
    void (*apply)(options& opts, std::string_view value);
};

extern const std::vector<cli_option> cli_options;

struct parse_result {
    options opts;
    std::optional<std::vector<std::string>> errors;  // never an empty list
    std::string summary;
    std::vector<std::string> arguments;
};

parse_result parse_opts(const std::vector<std::string>& args, std::span<const cli_option> table);

// Appends `new_values` to opts.email (absent counts as empty).
void append_emails(options& opts, const std::vector<std::string>& new_values);

// Optional sign and decimal digits within the signed 32-bit range; throws
// std::invalid_argument naming the kind of failure and quoting the text otherwise.
std::int32_t parse_port(std::string_view text);

// The help summary of `table`.
std::string help_summary(std::span<const cli_option> table);

// Writes the args separated by blanks and a "\n" to standard error, flushes, and ends the
// process with `exit_code`.
[[noreturn]] void err(int exit_code, const std::vector<std::string>& args);

}  // namespace quillmark
