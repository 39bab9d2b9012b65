// Which day a run reports on and which log file holds a day: writing and reading day texts
// ("22/Feb/2022") and log file dates ("-20220223"), in UTC with English month names of our own.
#include "quillmark/dates.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmark {
namespace {

using namespace std::chrono;

struct month_name {
    std::string_view abbreviation;
    std::string_view full;
};

// Written by hand so that neither the locale nor strftime has a say in the names.
constexpr std::array<month_name, 12> month_names{{
    {"Jan", "January"},
    {"Feb", "February"},
    {"Mar", "March"},
    {"Apr", "April"},
    {"May", "May"},
    {"Jun", "June"},
    {"Jul", "July"},
    {"Aug", "August"},
    {"Sep", "September"},
    {"Oct", "October"},
    {"Nov", "November"},
    {"Dec", "December"},
}};

// The largest year a day text may name. std::chrono::year stops at 32767; one year less keeps
// the day after any readable day (which names its log file) inside that range too.
constexpr int max_year = static_cast<int>(year::max()) - 1;
constexpr std::size_t max_year_digits = 9;

std::string two_digits(unsigned value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// The calendar year in at least four digits, leading zeros below 1000.
std::string year_digits(year y) {
    const int value = static_cast<int>(y);
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

// "dd/MMM/YYYY"
std::string write_day_text(const year_month_day& day) {
    const auto& name = month_names[static_cast<unsigned>(day.month()) - 1];
    return two_digits(static_cast<unsigned>(day.day())) + "/" + std::string(name.abbreviation) +
           "/" + year_digits(day.year());
}

// "-YYYYMMdd"
std::string write_file_date(const year_month_day& day) {
    return "-" + year_digits(day.year()) + two_digits(static_cast<unsigned>(day.month())) +
           two_digits(static_cast<unsigned>(day.day()));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `text` is `name` as listed, all lower case, or all capitals.
bool is_month_form(std::string_view text, std::string_view name) {
    if (text.size() != name.size()) return false;
    bool listed = true, lower = true, upper = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        listed = listed && text[i] == name[i];
        lower = lower && text[i] == ascii_lower(name[i]);
        upper = upper && text[i] == ascii_upper(name[i]);
    }
    return listed || lower || upper;
}

struct month_match {
    unsigned number;     // 1 to 12
    std::size_t length;  // characters of the name
};

// The longest month name that `rest` begins with.
std::optional<month_match> match_month(std::string_view rest) {
    std::optional<month_match> best;
    for (unsigned i = 0; i < month_names.size(); ++i) {
        for (std::string_view name : {month_names[i].abbreviation, month_names[i].full}) {
            if (is_month_form(rest.substr(0, name.size()), name) &&
                (!best || name.size() > best->length)) {
                best = month_match{i + 1, name.size()};
            }
        }
    }
    return best;
}

// The text between double quotes, control characters escaped so a message stays on one line.
std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

[[noreturn]] void reject(std::string_view text, const std::string& why) {
    throw std::invalid_argument("Cannot read day text " + quoted(text) +
                                " as dd/MMM/YYYY: " + why);
}

// Reading position within a day text; every failure names the text and where it stopped.
struct day_reader {
    std::string_view text;
    std::size_t pos = 0;

    [[noreturn]] void stop(std::string_view expected) const {
        // Everything before `pos` matched ASCII pattern elements, so pos + 1 counts characters.
        if (pos == text.size()) {
            reject(text, "the text ends at character " + std::to_string(pos + 1) + ", where " +
                             std::string(expected) + " should follow");
        }
        reject(text, "at character " + std::to_string(pos + 1) + " " + std::string(expected) +
                         " was expected, but the rest reads " + quoted(text.substr(pos)));
    }

    // One to `max_digits` ASCII digits.
    std::int64_t number(std::size_t max_digits, std::string_view expected) {
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (digits < max_digits && pos < text.size() && is_digit(text[pos])) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) stop(expected);
        return value;
    }

    void slash() {
        if (pos == text.size() || text[pos] != '/') stop("\"/\"");
        ++pos;
    }

    unsigned month_number() {
        const auto match = match_month(text.substr(pos));
        if (!match) stop("an English month name");
        pos += match->length;
        return match->number;
    }

    void end() {
        if (pos != text.size()) stop("the end of the text");
    }
};

// The log file that holds `named`: its lines go into the file named for the following day,
// except today's, which are still in the live file.
std::string file_name_for(sys_days named, sys_days today) {
    if (named == today) return "haproxy.log";
    return "haproxy.log" + write_file_date(year_month_day{named + days{1}});
}

}  // namespace

instant utc_now() { return floor<milliseconds>(system_clock::now()); }

std::string get_yesterdays_date(instant now) {
    return write_day_text(year_month_day{floor<days>(now - hours{24})});
}

std::string get_yesterdays_date() { return get_yesterdays_date(utc_now()); }

year_month_day read_day_text(std::string_view date_str) {
    day_reader reader{date_str};
    const std::int64_t day_number = reader.number(2, "the day of the month (one or two digits)");
    reader.slash();
    const unsigned month_number = reader.month_number();
    reader.slash();
    const std::int64_t year_number =
        reader.number(max_year_digits, "the year (one to nine digits)");
    reader.end();

    if (year_number < 1 || year_number > max_year) {
        reject(date_str, "the year " + std::to_string(year_number) + " is outside 1 to " +
                             std::to_string(max_year));
    }
    const year_month_day_last last{year{static_cast<int>(year_number)} / month{month_number} /
                                   std::chrono::last};
    const auto last_day = static_cast<unsigned>(last.day());
    if (day_number < 1 || day_number > last_day) {
        reject(date_str, "the day of the month " + std::to_string(day_number) +
                             " is outside 1 to " + std::to_string(last_day) + " in " +
                             std::string(month_names[month_number - 1].full) + " " +
                             std::to_string(year_number));
    }
    return last.year() / last.month() / day{static_cast<unsigned>(day_number)};
}

std::string get_filename_from_date(std::string_view date_str, sys_days today) {
    return file_name_for(sys_days{read_day_text(date_str)}, today);
}

std::string get_filename_from_date(std::string_view date_str) {
    // An unreadable text fails here, before the clock is read.
    const sys_days named{read_day_text(date_str)};
    return file_name_for(named, floor<days>(utc_now()));
}

}  // namespace quillmark
