// The hand-written log line scanner against the PCRE2 reference, over a large deterministic set
// of real-looking, mutated and random lines: both must agree on whether a line matches and on
// the exact place of each of the seven fields.
#include "quillmark/log_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillmark {
namespace {

// splitmix64: the same sequence on every platform, unlike the standard distributions.
struct rng {
    // Current splitmix64 state. Each call to next adds the fixed increment first, so two rng
    // values with the same seed produce the same stream.
    std::uint64_t state;

    // The state advances by a constant step, then two xor-shift-multiply rounds and a final
    // xor-shift mix the bits. This fixed arithmetic is what keeps the generated lines identical on
    // every platform.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // n == 0 returns 0 instead of taking a modulo by zero. That case comes up when a caller such
    // as repeated_prefix asks for a position in an empty string.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
    // True in p of 100 cases on average. For example, percent(30) is true when below(100) yields 0
    // through 29.
    bool percent(unsigned p) { return below(100) < p; }
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& items) {
        // Picks one element with equal chance, using N from the array type.
        return items[below(N)];
    }
};

// Single bytes used by random_text and the mutators: the format's separators, digits, letters,
// tab, CR and two bytes above 0x7F.
constexpr std::string_view k_alphabet = " :/[]\"-?.5aZ0\t\r\x80\xff";

// Bytes that mutated case 7 treats as field boundaries.
constexpr std::string_view k_separators = " /:[]\"?";

// Whole pieces of a well-formed line plus a few multi-byte sequences. They are inserted intact so
// random text still meets recognisable field shapes.
constexpr std::array<std::string_view, 24> k_fragments = {
    "Feb 22 10:00:00 ", "Feb  6 ", "lb1 ", "haproxy[1234]: ", "10.0.0.1:51234 ",
    "[22/Feb/2022:10:00:00.123] ", "fe-main ", "web/web1 ", "0/0/1/20/21 ", "503 ", "212 ",
    "- ", "---- ", "3/3/0/0/0 ", "0/0 ", "\"GET ", "/api/items", "?id=7 ", "HTTP/1.1\"", ":",
    " ", "\xC3\xA9", "\xEF\xBF\xBD", "<NOSRV> ",
};

// Draws a count from min to max inclusive, then that many decimal digits. Leading zeros are
// allowed. For example, min 1 and max 3 gives "7", "40" or "123".
std::string digits(rng& r, std::size_t min, std::size_t max) {
    std::string out;
    const std::size_t n = min + r.below(max - min + 1);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + r.below(10));
    return out;
}

// Builds the syslog prefix with occasional faults. Two of the month names are malformed. The day
// is mostly two digits, sometimes a blank plus one digit, and now and then one to four digits.
std::string syslog_head(rng& r) {
    static constexpr std::array<std::string_view, 6> months = {"Jan", "Feb", "Dec",
                                                              "Mar", "Se", "mAy"};
    std::string day = r.percent(30) ? " " + digits(r, 1, 1) : digits(r, 2, 2);
    if (r.percent(3)) day = digits(r, 1, 4);
    std::string head = std::string(r.pick(months)) + " " + day + " " + digits(r, 2, 2) + ":" +
                       digits(r, 2, 2) + ":" + digits(r, 2, 2);
    // Removing the last three characters drops ":SS", leaving only HH:MM.
    if (r.percent(5)) head.erase(head.size() - 3);  // time without seconds
    // In 10% of cases the host and program tag are left out, so only " :" remains.
    head += r.percent(90) ? " lb1 haproxy[" + digits(r, 1, 5) + "]:" : " :";
    return head;
}

// Mostly a dotted IPv4 address whose parts may exceed 255. Sometimes it is an IPv6 or IPv4-mapped
// form, whose own colons compete with the port colon.
std::string client_address(rng& r) {
    if (r.percent(8)) return " 2001:db8::" + digits(r, 1, 4) + ":" + digits(r, 1, 5);
    if (r.percent(3)) return " ::ffff:10.0.0.1:" + digits(r, 1, 5);
    std::string ip = digits(r, 1, 3) + "." + digits(r, 1, 3) + "." + digits(r, 1, 3) + "." +
                     digits(r, 1, 3);
    // The leading blanks count 1 when percent(90) is true, since below(1) is 0. Otherwise below(3)
    // gives 1 to 3 blanks.
    return std::string(1 + r.below(r.percent(90) ? 1 : 3), ' ') + ip + ":" + digits(r, 1, 5);
}

// Backend and server names joined by '/'. Some names hold '/', '<', '>', '-' or non-ASCII bytes,
// which test where the field boundary falls.
std::string names(rng& r) {
    static constexpr std::array<std::string_view, 8> backends = {
        "web", "api_v2", "static.cdn", "fe-main", "b-1", "x", "caf\xC3\xA9", "a/b"};
    static constexpr std::array<std::string_view, 7> servers = {
        "web1", "<NOSRV>", "srv_2", "s.1", "-", "<x>", "n/a"};
    return std::string(r.pick(backends)) + "/" + std::string(r.pick(servers));
}

// Joins count numbers with '/'. When allow_dash is set, a value may be "-1"; a value may also
// carry a '+' sign. For example, count 2 can give "12/-1".
std::string counters(rng& r, int count, bool allow_dash) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += "/";
        if (allow_dash && r.percent(10)) {
            out += "-1";
        } else if (r.percent(2)) {
            out += "+" + digits(r, 1, 3);
        } else {
            out += digits(r, 1, 4);
        }
    }
    return out;
}

// A quoted request whose method may be lowercase. In 10% of cases the protocol and the closing
// quote are both left out.
std::string request_line(rng& r) {
    static constexpr std::array<std::string_view, 6> methods = {"GET",  "POST", "DELETE",
                                                               "get",  "<BADREQ>", "PUT"};
    static constexpr std::array<std::string_view, 8> targets = {
        "/api/items", "/", "/index.html", "?q=1", "/caf\xC3\xA9", "/x\x80\xff", "/a?b?c", "*"};
    std::string line = "\"" + std::string(r.pick(methods));
    // This method ends the request at once with a closing quote, with no target or protocol.
    if (line == "\"<BADREQ>") return line + "\"";
    line += " " + std::string(r.pick(targets));
    if (r.percent(40)) line += "?id=" + digits(r, 1, 3);
    if (r.percent(90)) line += " HTTP/1." + digits(r, 1, 1) + "\"";
    return line;
}

// A line in Haproxy's HTTP log format, with an occasional deviation in one of its fields.
std::string real_line(rng& r) {
    static constexpr std::array<std::string_view, 5> statuses = {"200", "503", "-1", "404",
                                                                "500"};
    static constexpr std::array<std::string_view, 4> states = {"----", "SD--", "cD", "--NI"};
    // Fields are written in log order with a single blank between them. The deviations are a
    // non-ASCII frontend, a doubled blank before the timers and an optional braces block before
    // the request.
    std::ostringstream out;
    out << syslog_head(r) << client_address(r) << " [" << digits(r, 2, 2) << "/Feb/2022:"
        << digits(r, 2, 2) << ":" << digits(r, 2, 2) << ":" << digits(r, 2, 2) << "."
        << digits(r, 3, 3) << "] " << (r.percent(95) ? "fe-main" : "fe\xC3\xA9") << " "
        << names(r) << (r.percent(3) ? "  " : " ") << counters(r, 5, true) << " "
        << r.pick(statuses) << " " << digits(r, 1, 6) << " - - " << r.pick(states) << " "
        << counters(r, 5, false) << " " << counters(r, 2, false) << " "
        << (r.percent(5) ? "{host|agent} " : "") << request_line(r);
    return out.str();
}

// Aims for a length below 120 but may run past it, because a fragment is appended whole. A draw of
// 0 yields the empty string.
std::string random_text(rng& r) {
    std::string out;
    const std::size_t n = r.below(120);
    while (out.size() < n) {
        if (r.percent(30)) {
            out += r.pick(k_fragments);
        } else {
            out += k_alphabet[r.below(k_alphabet.size())];
        }
    }
    return out;
}

// Applies one to three random edits. Each edit position runs from 0 to size inclusive, so edits at
// the very end of the line are possible.
std::string mutated(rng& r, std::string line) {
    const std::size_t edits = 1 + r.below(3);
    for (std::size_t i = 0; i < edits; ++i) {
        const std::size_t at = r.below(line.size() + 1);
        const char c = k_alphabet[r.below(k_alphabet.size())];
        switch (r.below(9)) {
            case 0: line.insert(at, 1, c); break;
            case 1: if (at < line.size()) line.erase(at, 1); break;
            case 2: if (at < line.size()) line[at] = c; break;
            case 3: if (at + 1 < line.size()) std::swap(line[at], line[at + 1]); break;
            case 4: {  // duplicate a blank-separated field
                // from is the last blank at or before at, and to is the first blank at or after
                // it. The field with its leading blank is copied in front of to. If at sits on a
                // blank, from equals to and nothing is inserted.
                const std::size_t from = line.rfind(' ', at);
                const std::size_t to = line.find(' ', at);
                if (from != std::string::npos && to != std::string::npos) {
                    line.insert(to, line.substr(from, to - from));
                }
                break;
            }
            // Puts raw high bytes into the line to stress the byte-class checks.
            case 5: line.insert(at, r.percent(50) ? "\xC3" : "\xED\xA0\x80"); break;
            // Truncates the line at at. When at equals the size, the line is unchanged.
            case 6: line.erase(at); break;
            case 7: {  // empty the text between two separators: "[:", "web/ ", "0//0"
                // Example: in "0/12/0" with at 0, from is 1 and to is 4, so "12" is erased and the
                // result is "0//0".
                const std::size_t from = line.find_first_of(k_separators, at);
                if (from == std::string::npos) break;
                const std::size_t to = line.find_first_of(k_separators, from + 1);
                if (to != std::string::npos) line.erase(from + 1, to - from - 1);
                break;
            }
            // The remaining case, 8, inserts a whole fragment.
            default: line.insert(at, r.pick(k_fragments)); break;
        }
    }
    return line;
}

// Repeats a prefix of the line one to eight times, or in 10% of cases up to 400 times, then
// appends the full line or a mutated copy. A matcher must then skip false starts, possibly over
// long inputs.
std::string repeated_prefix(rng& r, const std::string& line) {
    const std::string prefix = line.substr(0, r.below(line.size() + 1));
    std::string out;
    const std::size_t copies = 1 + r.below(r.percent(10) ? 400 : 8);
    for (std::size_t i = 0; i < copies; ++i) out += prefix;
    return out + (r.percent(70) ? line : mutated(r, line));
}

// Running tally for one test. Only the first five mismatches are kept, so the failure output stays
// short however many lines disagree.
struct differential {
    std::size_t lines = 0;
    std::size_t matched = 0;
    std::vector<std::string> mismatches;

    void check(const std::string& line);
};

// Keeps printable ASCII as it is and writes every other byte, and the backslash itself, as \xNN.
// For example, a tab becomes "\x09", which keeps the output unambiguous and on one line.
std::string escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Writes each of the seven fields as [offset+length] measured from the start of line. The parsers
// are therefore compared on positions, not just on equal text. A failed parse becomes "absent".
std::string describe(std::string_view line, const std::optional<log_entry>& e) {
    if (!e) return "absent";
    std::string out;
    for (std::string_view f : {e->timestamp, e->client, e->date, e->time, e->url, e->statuscode,
                               e->backend}) {
        // The subtraction requires every field view to point into line itself.
        out += "[" + std::to_string(f.data() - line.data()) + "+" + std::to_string(f.size()) +
               "]";
    }
    return out;
}

void differential::check(const std::string& line) {
    ++lines;
    // Both parsers read the same string, so their field offsets are comparable.
    const auto fast = parse_logline(line);
    const auto reference = parse_logline_regex(line);
    const std::string a = describe(line, fast);
    const std::string b = describe(line, reference);
    // Lines are counted as matched by the reference result alone. The match-rate checks therefore
    // do not depend on the scanner.
    if (reference) ++matched;
    if (a != b && mismatches.size() < 5) {
        mismatches.push_back("\"" + escaped(line) + "\"\n  scanner " + a + "\n  regex   " + b);
    }
}

void expect_agreement(const differential& d) {
    for (const std::string& m : d.mismatches) ADD_FAILURE() << m;
    EXPECT_TRUE(d.mismatches.empty()) << d.lines << " lines checked";
}

const std::string k_sample =
    "Feb 22 10:00:00 lb1 haproxy[1234]: 10.0.0.1:51234 [22/Feb/2022:10:00:00.123] fe-main "
    "web/web1 0/0/1/20/21 503 212 - - ---- 3/3/0/0/0 0/0 \"GET /api/items?id=7 HTTP/1.1\"";

// Every single-byte insertion, replacement and deletion at every place of the sample line, so
// each element boundary meets each byte class.
TEST(LoglineDifferential, EveryEditOfTheSampleLine) {
    differential d;
    // The doubled sample keeps a full line on the far side of each edit.
    const std::string base = k_sample + " " + k_sample;
    // at runs up to base.size() inclusive, so insertion at the end and the whole-line prefix are
    // covered too.
    for (std::size_t at = 0; at <= base.size(); ++at) {
        for (char c : k_alphabet) {
            d.check(std::string(base).insert(at, 1, c));
            if (at < base.size()) d.check(std::string(base).replace(at, 1, 1, c));
        }
        if (at < base.size()) d.check(std::string(base).erase(at, 1));
        // Every prefix and suffix checks the cut at each boundary.
        d.check(base.substr(0, at));
        d.check(base.substr(at));
    }
    expect_agreement(d);
    // Most single edits should still leave a matching line. If half or more fail, the test fails.
    EXPECT_GT(d.matched, d.lines / 2);
}

// 400,000 lines in eight shards of their own seeds, which CTest runs side by side.
class LoglineDifferentialShard : public testing::TestWithParam<int> {};

TEST_P(LoglineDifferentialShard, GeneratedAndMutatedLines) {
    differential d;
    // Each shard's seed is 20220222 plus its index, so every run of a shard checks the same lines.
    rng r{20220222 + static_cast<std::uint64_t>(GetParam())};
    for (int i = 0; i < 50000; ++i) {
        // Five sources of lines, each drawn with equal chance.
        switch (r.below(5)) {
            case 0: d.check(real_line(r)); break;
            case 1: d.check(mutated(r, real_line(r))); break;
            case 2: d.check(mutated(r, k_sample)); break;
            case 3: d.check(random_text(r)); break;
            default: d.check(repeated_prefix(r, r.percent(50) ? k_sample : real_line(r))); break;
        }
    }
    expect_agreement(d);
    // Matches must stay between 10% and 90%, so both the accepting and the refusing paths get
    // exercised.
    EXPECT_GT(d.matched, d.lines / 10);
    EXPECT_LT(d.matched, d.lines * 9 / 10);
}

// Runs the shard test with parameters 0 through 7.
INSTANTIATE_TEST_SUITE_P(Seeds, LoglineDifferentialShard, testing::Range(0, 8));

}  // namespace
}  // namespace quillmark
