// One Haproxy HTTP log line as the seven texts the report needs, or nothing.
#pragma once

#include <optional>
#include <string_view>

namespace quillmark {

// The seven fields, in the order of the log pattern's groups. Each field is a view into the
// line that was parsed: it lives as long as that line's bytes.
struct log_entry {
    std::string_view timestamp;
    std::string_view client;
    std::string_view date;
    std::string_view time;
    std::string_view url;
    std::string_view statuscode;
    std::string_view backend;

    bool operator==(const log_entry&) const = default;
};

// Source text of the log line pattern (free-spacing mode, named groups).
extern const std::string_view haproxy_log_regex;

// First match of the log pattern anywhere in `logline` (one line, without its line break).
// Works on the line's bytes: every non-ASCII byte behaves as a character that is neither
// white space nor a word character, exactly as decoded text would. Never fails; nothing
// when the pattern fits nowhere. This is the fast hand-written matcher.
std::optional<log_entry> parse_logline(std::string_view logline);

// The same search done by PCRE2 (JIT) with `haproxy_log_regex`, compiled once per process.
// Kept as the reference that the hand-written matcher is tested against. Safe to call from
// several threads. Throws std::runtime_error when PCRE2 cannot finish the search (its match
// limit on a pathological line) rather than reporting no match.
std::optional<log_entry> parse_logline_regex(std::string_view logline);

}  // namespace quillmark
