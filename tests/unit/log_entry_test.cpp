// Log line matching: the pattern text itself, and the cases every matcher must get right. Each
// case runs against both the hand-written scanner and the PCRE2 reference.
#include "quillmark/log_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillmark {
namespace {

using matcher = std::optional<log_entry> (*)(std::string_view);

// Pairs a matcher with the name SCOPED_TRACE prints, so a failure says which of the two disagreed.
struct named_matcher {
    const char* name;
    matcher parse;
};

constexpr std::array<named_matcher, 2> k_matchers = {{
    {"parse_logline", &parse_logline},
    {"parse_logline_regex", &parse_logline_regex},
}};

// A syslog prefix followed by an HTTP log entry; most cases are built from it by one replacement.
const std::string k_sample =
    "Feb 22 10:00:00 lb1 haproxy[1234]: 10.0.0.1:51234 [22/Feb/2022:10:00:00.123] fe-main "
    "web/web1 0/0/1/20/21 503 212 - - ---- 3/3/0/0/0 0/0 \"GET /api/items?id=7 HTTP/1.1\"";

// `line` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string line, std::string_view from, std::string_view to) {
    const auto at = line.find(from);
    // Flags a `from` missing from the line, so a case whose pattern no longer occurs fails instead
    // of testing the unchanged line.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return line;
}

std::string sample_with(std::string_view from, std::string_view to) {
    return replaced(k_sample, from, to);
}

struct fields {
    std::string timestamp, client, date, time, url, statuscode, backend;
};

// The fields of k_sample as they stand. client keeps the blank after the tag's colon, time keeps
// its milliseconds, url holds "web/web1", and backend holds the request target only up to the "?".
const fields k_sample_fields = {"Feb 22 10:00:00", " 10.0.0.1:51234", "22/Feb/2022",
                                "10:00:00.123",    "web/web1",        "503",
                                "/api/items"};

// The pointer to member lets a case change one field: sample_fields_with(&F::statuscode, "-1") is
// k_sample_fields with statuscode "-1".
fields sample_fields_with(std::string fields::*member, std::string value) {
    fields f = k_sample_fields;
    f.*member = std::move(value);
    return f;
}

// Every field must be a view into the line itself, never a copy.
void expect_fields(std::string_view line, const log_entry& got, const fields& want) {
    const std::array<std::pair<std::string_view, const std::string*>, 7> pairs = {{
        {got.timestamp, &want.timestamp},
        {got.client, &want.client},
        {got.date, &want.date},
        {got.time, &want.time},
        {got.url, &want.url},
        {got.statuscode, &want.statuscode},
        {got.backend, &want.backend},
    }};
    for (const auto& [view, expected] : pairs) {
        EXPECT_EQ(view, *expected);
        // Together with the next check, this proves each view lies inside the buffer of `line`; a
        // view into a copy would fail it even with equal text.
        EXPECT_GE(view.data(), line.data());
        EXPECT_LE(view.data() + view.size(), line.data() + line.size());
    }
}

struct match_case {
    const char* what;
    std::string line;
    fields want;
};

// Cases such as "character glued to the month" or "syslog priority in front" expect the unchanged
// fields, so bytes before the syslog time must not stop a match.
std::vector<match_case> matching_lines() {
    using F = fields;
    return {
        {"sample line", k_sample, k_sample_fields},
        {"one-digit day padded with a blank", sample_with("Feb 22", "Feb  6"),
         sample_fields_with(&F::timestamp, "Feb  6 10:00:00")},
        {"status -1", sample_with(" 503 ", " -1 "), sample_fields_with(&F::statuscode, "-1")},
        {"POST method", sample_with("GET /api/items?id=7", "POST /x"),
         sample_fields_with(&F::backend, "/x")},
        {"target without query", sample_with("/api/items?id=7", "/index.html"),
         sample_fields_with(&F::backend, "/index.html")},
        {"character glued to the month", "x" + k_sample, k_sample_fields},
        {"syslog priority in front", "<134>" + k_sample, k_sample_fields},
        {"syslog time after a failed one", "Feb 22 10:00:00 junk: " + k_sample, k_sample_fields},
        {"syslog time inside the tag", sample_with("lb1", "Jan 01 00:00:00 lb1"),
         sample_fields_with(&F::timestamp, "Jan 01 00:00:00")},
        {"UTF-8 in the target", sample_with("/api/items", "/caf\xC3\xA9/\xE2\x82\xAC"),
         sample_fields_with(&F::backend, "/caf\xC3\xA9/\xE2\x82\xAC")},
        {"replacement character in the target", sample_with("/api/items", "/a\xEF\xBF\xBD"),
         sample_fields_with(&F::backend, "/a\xEF\xBF\xBD")},
        {"invalid UTF-8 bytes in the target", sample_with("/api/items", "/\x80\xFF\xC3"),
         sample_fields_with(&F::backend, "/\x80\xFF\xC3")},
        {"non-ASCII frontend and cookie",
         replaced(sample_with("fe-main", "fe-\xC3\xA9"), " - - ", " \xFF - "), k_sample_fields},
        {"tab after the target", sample_with("?id=7 HTTP", "\tHTTP"), k_sample_fields},
        {"carriage return after the target", sample_with("?id=7 HTTP", "\rHTTP"),
         k_sample_fields},
        {"vertical tab and form feed in the syslog time", sample_with("Feb 22", "Feb\v\f22"),
         sample_fields_with(&F::timestamp, "Feb\v\f22 10:00:00")},
        {"target ends the line after a blank", k_sample.substr(0, k_sample.find("?id")) + " ",
         k_sample_fields},
        {"query ends at a blank at the end", k_sample.substr(0, k_sample.find(" HTTP") + 1),
         k_sample_fields},
        {"multi-blank syslog gap and long day", sample_with("Feb 22", "Feb \t 122"),
         sample_fields_with(&F::timestamp, "Feb \t 122 10:00:00")},
        {"empty host and tag", sample_with(" lb1 haproxy[1234]:", " :"), k_sample_fields},
        {"client with several blanks", sample_with(": 10.0.0.1", ":   10.0.0.1"),
         sample_fields_with(&F::client, "   10.0.0.1:51234")},
        {"dash-only timers and status", sample_with("0/0/1/20/21 503", "-/-/-/-/- --"),
         sample_fields_with(&F::statuscode, "--")},
        {"names with dots, dashes, underscores", sample_with("web/web1", "a.b_c-d/-._"),
         sample_fields_with(&F::url, "a.b_c-d/-._")},
        {"server name like NOSRV without brackets", sample_with("web/web1", "web/NOSRV"),
         sample_fields_with(&F::url, "web/NOSRV")},
    };
}

// rfind(x, 0) == 0 is the starts-with test used here. The pattern must be 666 characters, 21 lines
// with no final newline, and begin with "(?x)" so that PCRE2's extended mode ignores the layout.
TEST(LogPatternText, HasTheDocumentedShape) {
    EXPECT_EQ(haproxy_log_regex.size(), 666u);
    std::vector<std::string> lines;
    std::istringstream in{std::string(haproxy_log_regex)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_NE(haproxy_log_regex.back(), '\n');
    EXPECT_EQ(lines[0].rfind("(?x)", 0), 0u);

    std::string proper;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        // Each non-empty line after the first is indented by exactly four blanks; the next check
        // rejects a fifth.
        EXPECT_EQ(line.rfind("    ", 0), 0u) << "line " << i + 1;
        EXPECT_NE(line[4], ' ') << "line " << i + 1;
        // Lines whose text starts with "#" are comments. The rest, joined, must come to 307
        // characters with no blank, tab or "#", so the extended mode drops nothing but the
        // indentation.
        if (line[4] != '#') proper += line.substr(4);
    }
    EXPECT_EQ(proper.size(), 307u);
    EXPECT_EQ(proper.find_first_of(" \t#"), std::string::npos);
}

// ASSERT_TRUE ends the whole test at the first line that does not match, since expect_fields would
// otherwise dereference an empty optional.
TEST(ParseLogline, MatchingLinesGiveTheirFields) {
    for (const match_case& c : matching_lines()) {
        for (const named_matcher& m : k_matchers) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.what);
            const auto got = m.parse(c.line);
            ASSERT_TRUE(got.has_value()) << c.line;
            expect_fields(c.line, *got, c.want);
        }
    }
}

TEST(ParseLogline, LinesOutsideTheFormatGiveNothing) {
    // Each line departs from the format in one place, as its description names, and both matchers
    // must reject it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty line", ""},
        {"blanks only", "      \t  "},
        {"no syslog time", sample_with("Feb 22 10:00:00", "2022-02-22T10:00:00Z")},
        {"syslog time without seconds", sample_with("10:00:00 lb1", "10:00 lb1")},
        {"two-letter month", sample_with("Feb 22", "Fe 22")},
        {"IPv6 client", sample_with("10.0.0.1:51234", "2001:db8::1:51234")},
        {"IPv4-mapped IPv6 client", sample_with("10.0.0.1:51234", "::ffff:10.0.0.1:51234")},
        {"client without port", sample_with("10.0.0.1:51234", "10.0.0.1")},
        {"no server", sample_with("web/web1", "fe-main/<NOSRV>")},
        {"server name starting with <", sample_with("web/web1", "web/<x>")},
        {"second slash in the names", sample_with("web/web1", "web/web1/x")},
        {"two blanks before the names", sample_with("fe-main web", "fe-main  web")},
        {"plus in a timer", sample_with("0/0/1/20/21", "10/0/30/69/+109")},
        {"four timers", sample_with("0/0/1/20/21", "0/0/1/20")},
        {"plus in the byte count", sample_with(" 212 ", " +212 ")},
        {"plus in a counter", sample_with("3/3/0/0/0", "1/1/1/1/+1")},
        {"captured headers", sample_with(" \"GET", " {example.com|agent} \"GET")},
        {"request line starting with <", sample_with("\"GET /api/items?id=7 HTTP/1.1\"",
                                                     "\"<BADREQ>\"")},
        {"lower-case method", sample_with("GET", "get")},
        {"target starting with ?", sample_with("/api/items", "?q")},
        {"no blank after the target", sample_with("\"GET /api/items?id=7 HTTP/1.1\"",
                                                  "\"GET /\"")},
        {"line cut inside the target", k_sample.substr(0, k_sample.find("?id"))},
        {"blank before the accept date missing", sample_with(":51234 [", ":51234[")},
        {"date without time", sample_with(":10:00:00.123]", "]")},
        {"empty date", sample_with("[22/Feb/2022:", "[:")},
        {"empty time", sample_with(":10:00:00.123]", ":]")},
        {"empty server name", sample_with("web/web1", "web/")},
        {"empty timer", sample_with("0/0/1/20/21", "0//1/20/21")},
        {"empty cookie field", sample_with(" - - ", " -  ")},
    };
    for (const auto& [what, line] : cases) {
        for (const named_matcher& m : k_matchers) {
            SCOPED_TRACE(std::string(m.name) + ": " + what);
            EXPECT_FALSE(m.parse(line).has_value()) << line;
        }
    }
}

// Many syslog-time look-alikes in front of the real entry: the scanner must still find the
// first match, also after it stops trusting its plain per-start search.
TEST(ParseLogline, RepeatedFakePrefixesStillFindTheEntry) {
    // Each fake is cut off at a later field than the one before, so a match tried from each fake's
    // start runs further before it fails; 3000 copies make the line long.
    const std::vector<std::string> fakes = {
        "Feb 22 10:00:00 ",
        "Feb 22 10:00:00 h t: 1.2.3.4:5 [",
        "Feb 22 10:00:00 h t: 1.2.3.4:5 [22/Feb/2022:10:00:00] f b/s 1/2/3/4/5 200 1 a b c "
        "1/2/3/4/5 6/7 \"",
    };
    for (const std::string& fake : fakes) {
        std::string line;
        for (int i = 0; i < 3000; ++i) line += fake;
        line += k_sample;
        for (const named_matcher& m : k_matchers) {
            SCOPED_TRACE(std::string(m.name) + ": " + fake);
            const auto got = m.parse(line);
            ASSERT_TRUE(got.has_value());
            // The timestamp must start exactly where the appended k_sample starts, so the match
            // found is the real entry and not one made up of fake text.
            EXPECT_EQ(got->timestamp.data(), line.data() + line.size() - k_sample.size());
            expect_fields(line, *got, k_sample_fields);
        }
    }
}

}  // namespace
}  // namespace quillmark
