// The command line: the option table, the GNU-style parser that turns arguments into options
// and error texts, the help summary, and err() that reports and ends the process.
#include "quillmark/cli.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "quillmark/utf8.h"

namespace quillmark {
namespace {

// One option as read from the command line, before it is checked against the table.
struct occurrence {
    bool is_long;                      // read as a long option, else from a group of short ones
    std::string name;                  // as written; for "--name=value" the text before "="
    std::optional<std::string> value;  // absent when none was attached or followed
};

constexpr std::string_view white_space = " \t\n\v\f\r";

// An entry's long option is the text before the blank; the rest is its argument name.
std::string_view long_name(const cli_option& entry) {
    return entry.long_opt.substr(0, entry.long_opt.find(' '));
}

std::string_view argument_name(const cli_option& entry) {
    const std::size_t blank = entry.long_opt.find(' ');
    return blank == std::string_view::npos ? std::string_view{} : entry.long_opt.substr(blank + 1);
}

bool takes_value(const cli_option& entry) { return !argument_name(entry).empty(); }

const cli_option* find_entry(std::span<const cli_option> table, bool is_long,
                             std::string_view name) {
    for (const cli_option& entry : table) {
        if ((is_long ? long_name(entry) : entry.short_opt) == name) return &entry;
    }
    return nullptr;
}

bool name_takes_value(std::span<const cli_option> table, bool is_long, std::string_view name) {
    const cli_option* entry = find_entry(table, is_long, name);
    return entry != nullptr && takes_value(*entry);
}

// "--", one or more characters that are not white space, then "=": "--port=2525".
bool is_long_with_attached_value(std::string_view arg) {
    if (!arg.starts_with("--")) return false;
    const std::size_t equals = arg.find('=', 3);
    return equals != std::string_view::npos && equals < arg.find_first_of(white_space, 2);
}

// "-" and at least one character that is not a line feed or carriage return.
bool is_short_group(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] != '\n' && arg[1] != '\r';
}

// Bytes of the character at `pos`: a well-formed UTF-8 sequence, else the one byte, so that an
// option such as "-é" is named whole in its error text.
std::size_t char_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length =
        lead < 0xc2 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 1;
    if (length == 1 || pos + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xc0) != 0x80) return 1;
    }
    const auto second = static_cast<unsigned char>(text[pos + 1]);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) {
        return 1;  // overlong form, surrogate, or beyond U+10FFFF
    }
    return length;
}

// Splits one group such as "-nd/var/log" into its options; `next` is the argument after it.
void read_short_group(std::string_view arg, std::span<const cli_option> table,
                      const std::vector<std::string>& args, std::size_t& next,
                      std::vector<occurrence>& read) {
    for (std::size_t pos = 1; pos < arg.size();) {
        const std::size_t length = char_length(arg, pos);
        occurrence option{false, "-" + std::string(arg.substr(pos, length)), std::nullopt};
        pos += length;
        if (name_takes_value(table, false, option.name)) {
            if (pos < arg.size()) {
                option.value = std::string(arg.substr(pos));
            } else if (next < args.size()) {
                option.value = args[next++];
            }
            read.push_back(std::move(option));
            return;
        }
        read.push_back(std::move(option));
    }
}

// Classifies the arguments from left to right into options and positional arguments.
std::vector<occurrence> read_arguments(const std::vector<std::string>& args,
                                       std::span<const cli_option> table,
                                       std::vector<std::string>& positional) {
    std::vector<occurrence> read;
    for (std::size_t i = 0; i < args.size();) {
        const std::string& arg = args[i++];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                              args.end());
            break;
        }
        if (is_long_with_attached_value(arg)) {
            const std::size_t equals = arg.find('=');
            read.push_back({true, arg.substr(0, equals), arg.substr(equals + 1)});
        } else if (arg.starts_with("--")) {
            occurrence option{true, arg, std::nullopt};
            if (name_takes_value(table, true, arg) && i < args.size()) option.value = args[i++];
            read.push_back(std::move(option));
        } else if (is_short_group(arg)) {
            read_short_group(arg, table, args, i, read);
        } else {
            positional.push_back(arg);
        }
    }
    return read;
}

// Between double quotes, with the escapes a reader of the error text expects.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\f': out += "\\f"; break;
            case '\b': out += "\\b"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Applies one option to `opts`; gives the error text when it cannot be applied.
std::optional<std::string> apply_option(const occurrence& option,
                                        std::span<const cli_option> table, options& opts) {
    const cli_option* entry = find_entry(table, option.is_long, option.name);
    if (entry == nullptr) return "Unknown option: " + quoted(option.name);
    if (!takes_value(*entry)) {
        entry->apply(opts, {});  // a value attached with "=" means nothing to a flag
        return std::nullopt;
    }
    if (!option.value) {
        return "Missing required argument for " +
               quoted(option.name + " " + std::string(argument_name(*entry)));
    }
    try {
        entry->apply(opts, *option.value);
    } catch (const std::invalid_argument& failure) {
        return "Error while parsing option " + quoted(option.name + " " + *option.value) + ": " +
               failure.what();
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::vector<cli_option> cli_options{
    {"-d", "--dir DIR",
     "Path to folder with haproxy.log. Uses env variable LOGDIR if not set. Defaults to ./  if "
     "neither are set",
     "", [](options& o, std::string_view v) { o.dir = std::string(v); }},
    {"-e", "--email EMAIL",
     "email address that results will be sent to, specify multiple times to add multiple emails "
     "to send to. Uses env variable MAILTO if not set (emails seperated by :)",
     "", [](options& o, std::string_view v) { append_emails(o, {std::string(v)}); }},
    {"-c", "--customer CUSTOMER",
     "optionally provide a customer ID which will be included in the email text", "",
     // Subject and body are UTF-8: bytes that are not become U+FFFD here, as in the log.
     [](options& o, std::string_view v) { o.customer = decode_utf8(v); }},
    {"-D", "--date DATE",
     "date to look at logs for. Example: '22/Feb/2022'. Leave out to default to yesterdays date",
     "", [](options& o, std::string_view v) { o.date = std::string(v); }},
    {"-n", "--noemail", "Output results and dont send an email", "",
     [](options& o, std::string_view) { o.noemail = true; }},
    {"-H", "--host HOST", "Optionally provide SMTP server host (default: localhost)", "localhost",
     [](options& o, std::string_view v) { o.host = std::string(v); }},
    {"-p", "--port PORT", "Optionally provice SMTP port (default: 25)", "25",
     [](options& o, std::string_view v) { o.port = parse_port(v); }},
    {"-h", "--help", "", "", [](options& o, std::string_view) { o.help = true; }},
};

parse_result parse_opts(const std::vector<std::string>& args, std::span<const cli_option> table) {
    parse_result result;
    const std::vector<occurrence> read = read_arguments(args, table, result.arguments);
    std::vector<std::string> errors;
    for (const occurrence& option : read) {
        if (auto error = apply_option(option, table, result.opts)) errors.push_back(*error);
    }
    if (!errors.empty()) result.errors = std::move(errors);
    result.summary = help_summary(table);
    return result;
}

void append_emails(options& opts, const std::vector<std::string>& new_values) {
    if (!opts.email) opts.email.emplace();
    opts.email->insert(opts.email->end(), new_values.begin(), new_values.end());
}

std::int32_t parse_port(std::string_view text) {
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++pos;
    if (pos == text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                           text.end(), is_digit)) {
        throw std::invalid_argument("not a whole number: " + quoted(text));
    }
    // Digits are added while the magnitude could still fit, so the sum never overflows.
    constexpr std::int64_t limit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (; pos < text.size() && magnitude <= limit; ++pos) {
        magnitude = magnitude * 10 + (text[pos] - '0');
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (pos < text.size() || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("number outside the range -2147483648 to 2147483647: " +
                                    quoted(text));
    }
    return static_cast<std::int32_t>(value);
}

std::string help_summary(std::span<const cli_option> table) {
    std::vector<std::array<std::string, 3>> rows;
    bool any_default = false;
    for (const cli_option& entry : table) {
        const bool shows_default = takes_value(entry) && !entry.default_text.empty();
        any_default = any_default || shows_default;
        rows.push_back({std::string(entry.short_opt) + ", " + std::string(entry.long_opt),
                        shows_default ? std::string(entry.default_text) : std::string(),
                        std::string(entry.description)});
    }
    std::array<std::size_t, 3> widths{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string summary;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t c = 0; c < 3; ++c) {
            // Without any default to show, the default column is left out altogether.
            if (c == 1 && !any_default) continue;
            line += "  " + rows[r][c] + std::string(widths[c] - rows[r][c].size(), ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        summary += (r == 0 ? "" : "\n") + line;
    }
    return summary;
}

[[noreturn]] void err(int exit_code, const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? "" : " ") + args[i];
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // No exit handlers, no destructors of statics: the run is over once the message is out.
    std::_Exit(exit_code);
}

}  // namespace quillmark
