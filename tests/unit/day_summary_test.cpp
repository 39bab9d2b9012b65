// The day summary: one log file and one day give at most 100 report lines, most errors first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmark/day_summary.h"
#include "test_files.h"

using namespace quillmark;
using test_files::log_line;
using texts = std::vector<std::string>;

namespace {

// Writes the content to a fresh temporary directory and counts it there. The directory lives until
// the function returns, so the file exists for the whole call to get_count_lines and is removed
// afterwards.
texts summary_of(const std::string& content, std::string_view date = "22/Feb/2022") {
    test_files::temp_dir dir;
    return get_count_lines(dir.write("haproxy.log", content), date);
}

// Ends every entry with `eol`, the last one too. A test that needs content without a final break
// has to strip it afterwards.
std::string lines(std::initializer_list<std::string> all, const char* eol = "\n") {
    std::string content;
    for (const auto& l : all) content += l + eol;
    return content;
}

}  // namespace

// Every case must give no report lines at all. An empty or break-only file gives none, and so do
// lines of other days, lines that do not parse, and a day whose responses carry no 5xx status. The
// date must also match exactly: neither "22/feb/2022" nor a trailing blank matches lines of
// 22/Feb/2022.
TEST(GetCountLines, NothingToReport) {
    const std::string other_day = log_line("21/Feb/2022");
    const std::string ok = log_line("22/Feb/2022", "web/web1", "200");
    const struct { std::string content; std::string date; } cases[] = {
        {"", "22/Feb/2022"},
        {"\n\r\n\r", "22/Feb/2022"},
        {lines({other_day, other_day}), "22/Feb/2022"},
        {lines({"not a log line", "Feb 22 garbage"}), "22/Feb/2022"},
        {lines({ok, ok}), "22/Feb/2022"},
        {lines({log_line()}), "22/feb/2022"},
        {lines({log_line()}), "22/Feb/2022 "},
    };
    // Printing the content on failure shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(summary_of(c.content, c.date), texts{}) << c.content;
}

// Lines of the neighbouring days are skipped even when they are errors. On 22/Feb/2022, web/web1
// has two responses and one of them is a 503, which gives the "1/2 (50%)" below.
TEST(GetCountLines, CountsOnlyTheDayWhereverItStands) {
    const std::string content = lines({
        log_line("21/Feb/2022", "web/web1", "503"),
        log_line("22/Feb/2022", "web/web1", "503"),
        log_line("23/Feb/2022", "web/web1", "503"),
        log_line("22/Feb/2022", "web/web1", "200"),
        log_line("21/Feb/2022", "web/web1", "200"),
    });
    // The line format is errors/responses, the whole percentage in parentheses, then the url and
    // the backend.
    EXPECT_EQ(summary_of(content), texts{"1/2 (50%) url: web/web1 backend: /api/items"});
}

// "\n", "\r\n" and a lone "\r" each end a line. A last line with no break at all is still counted.
TEST(GetCountLines, LineBreaksDoNotChangeTheResult) {
    const std::initializer_list<std::string> day = {
        log_line("22/Feb/2022", "web/web1", "503"), log_line("22/Feb/2022", "web/web1", "200"),
        log_line("22/Feb/2022", "api/api1", "502", "/x")};
    // Equal error counts: the url seen first comes first.
    const texts expected = {"1/2 (50%) url: web/web1 backend: /api/items",
                            "1/1 (100%) url: api/api1 backend: /x"};
    EXPECT_EQ(summary_of(lines(day, "\n")), expected);
    EXPECT_EQ(summary_of(lines(day, "\r\n")), expected);
    EXPECT_EQ(summary_of(lines(day, "\r")), expected);
    std::string no_final_break = lines(day);
    no_final_break.pop_back();
    EXPECT_EQ(summary_of(no_final_break), expected);
}

// The "\r" ends the line early, so the text after it is parsed as a line of its own.
TEST(GetCountLines, CarriageReturnInsideALineSplitsIt) {
    // The request line loses its closing blank once the "\r" cuts it: no entry.
    std::string line = log_line();
    // The second piece, " HTTP/1.1\"", is no entry either, so nothing is reported.
    const std::string cut = line.substr(0, line.find(" HTTP/1.1")) + "\r" + " HTTP/1.1\"\n";
    EXPECT_EQ(summary_of(cut), texts{});
    // Cut after the request target's blank, the first piece is a whole entry.
    const std::string kept = line.substr(0, line.find("HTTP/1.1")) + "\rHTTP/1.1\"\n";
    EXPECT_EQ(summary_of(kept), texts{"1/1 (100%) url: web/web1 backend: /api/items"});
}

// \xe9 and \xff are invalid UTF-8 and each becomes U+FFFD (EF BF BD). That gives the first three
// lines the same key as the line that already has U+FFFD. Two of those three are 5xx: 2/3 is
// 66.67%, shown as 66. The valid é (C3 A9) keeps its own key.
TEST(GetCountLines, InvalidUtf8BecomesReplacementAndMergesKeys) {
    const std::string content = lines({
        log_line("22/Feb/2022", "web/web1", "503", "/caf\xe9"),
        log_line("22/Feb/2022", "web/web1", "503", "/caf\xff"),
        log_line("22/Feb/2022", "web/web1", "200", "/caf\xef\xbf\xbd"),
        log_line("22/Feb/2022", "web/web1", "500", "/caf\xc3\xa9"),
    });
    EXPECT_EQ(summary_of(content),
              (texts{"2/3 (66%) url: web/web1 backend: /caf\xef\xbf\xbd",
                     "1/1 (100%) url: web/web1 backend: /caf\xc3\xa9"}));
}

// Urls with i = 2, 5, …, 149 have three errors: 50 urls, so they take places 0 to 49. The 50 urls
// with two errors (i = 1, 4, …, 148) fill places 50 to 99. The 50 urls with one error fall beyond
// the hundred.
TEST(GetCountLines, SortsByErrorsStablyAndKeepsTheFirstHundred) {
    // 150 urls with one backend each: url i has (i % 3) + 1 errors. Ties keep url order.
    std::string content;
    for (int i = 0; i < 150; ++i) {
        for (int e = 0; e <= i % 3; ++e) {
            content += log_line("22/Feb/2022", "u/s" + std::to_string(i), "500", "/") + "\n";
        }
    }
    const texts got = summary_of(content);
    ASSERT_EQ(got.size(), 100u);
    // 50 urls have 3 errors (i = 2, 5, ...), then the first 50 with 2 errors (i = 1, 4, ...).
    EXPECT_EQ(got[0], "3/3 (100%) url: u/s2 backend: /");
    EXPECT_EQ(got[49], "3/3 (100%) url: u/s149 backend: /");
    EXPECT_EQ(got[50], "2/2 (100%) url: u/s1 backend: /");
    EXPECT_EQ(got[99], "2/2 (100%) url: u/s148 backend: /");
}

// Three backends of one url with equal counts come out in the reverse of the order in which they
// first appeared. Equal urls, by contrast, keep first-seen order.
TEST(GetCountLines, BackendsOfOneUrlTieInReverseOrder) {
    const std::string content = lines({log_line("22/Feb/2022", "w/w", "500", "/p"),
                                       log_line("22/Feb/2022", "w/w", "500", "/q"),
                                       log_line("22/Feb/2022", "w/w", "500", "/r")});
    EXPECT_EQ(summary_of(content), (texts{"1/1 (100%) url: w/w backend: /r",
                                          "1/1 (100%) url: w/w backend: /q",
                                          "1/1 (100%) url: w/w backend: /p"}));
}

// The thrown message must contain both the path and the system's reason text.
TEST(GetCountLines, FilesThatCannotBeReadFailWithPathAndReason) {
    test_files::temp_dir dir;
    const struct { std::string path; std::string reason; } cases[] = {
        {(dir.path / "missing.log").string(), "No such file or directory"},
        {dir.path.string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        // If get_count_lines returns instead of throwing, the case fails through ADD_FAILURE.
        try {
            get_count_lines(c.path, "22/Feb/2022");
            ADD_FAILURE() << "no failure for " << c.path;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}
