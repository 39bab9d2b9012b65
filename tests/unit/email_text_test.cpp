// The report body around the day's report lines.
#include <gtest/gtest.h>

#include "quillmark/email_text.h"
#include "test_files.h"

using namespace quillmark;
using test_files::log_line;

// The customer and the hostname are each followed by a blank when present. An empty string still
// brings its blank, while nullopt brings nothing. For example, {"", "web1"} gives " web1 " before
// the heading. The log is empty, so the body is the two heading lines, each ending in "\n".
TEST(MakeEmailText, HeadingPieces) {
    test_files::temp_dir dir;
    const std::string empty_log = dir.write("empty.log", "");
    const std::string tail = "Haproxy 5xx errors for each backend on 22/Feb/2022:\n"
                             "error_count/total_responses (error_percentage)\n";
    const struct { std::optional<std::string> customer, hostname; std::string body; } cases[] = {
        {std::nullopt, "web1", "web1 " + tail},
        {"acme", "web1", "acme web1 " + tail},
        {"", "web1", " web1 " + tail},
        {std::nullopt, "", " " + tail},
        {"", "", "  " + tail},
        {std::nullopt, std::nullopt, tail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_email_text(c.customer, c.hostname, empty_log, "22/Feb/2022"), c.body);
    }
}

// Report lines are joined by "\n", with no break after the last one.
TEST(MakeEmailText, ReportLinesJoinedWithoutFinalBreak) {
    test_files::temp_dir dir;
    const std::string one = dir.write("one.log", log_line() + "\n");
    const std::string two =
        dir.write("two.log", log_line() + "\n" + log_line("22/Feb/2022", "a/b", "500", "/x") + "\n");
    const std::string head = "h Haproxy 5xx errors for each backend on 22/Feb/2022:\n"
                             "error_count/total_responses (error_percentage)\n";
    EXPECT_EQ(make_email_text(std::nullopt, "h", one, "22/Feb/2022"),
              head + "1/1 (100%) url: web/web1 backend: /api/items");
    EXPECT_EQ(make_email_text(std::nullopt, "h", two, "22/Feb/2022"),
              head + "1/1 (100%) url: web/web1 backend: /api/items\n"
                     "1/1 (100%) url: a/b backend: /x");
}

// The date is put into the heading exactly as given. It matches no line, because the day is
// compared case-sensitively, so no report line follows the heading.
TEST(MakeEmailText, DayTextGoesInUnchanged) {
    test_files::temp_dir dir;
    const std::string log = dir.write("l", log_line() + "\n");
    EXPECT_EQ(make_email_text(std::nullopt, std::nullopt, log, "22/feb/2022"),
              "Haproxy 5xx errors for each backend on 22/feb/2022:\n"
              "error_count/total_responses (error_percentage)\n");
}

// A log path that does not exist makes the whole text fail with std::system_error.
TEST(MakeEmailText, UnreadableLogFails) {
    test_files::temp_dir dir;
    EXPECT_THROW(make_email_text(std::nullopt, "h", (dir.path / "none").string(), "22/Feb/2022"),
                 std::system_error);
}
