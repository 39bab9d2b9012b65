// Report lines: records, their order before sorting, the percentage and the line text.
#include <gtest/gtest.h>

#include <limits>

#include "quillmark/report.h"

using namespace quillmark;

// The ratio is cut toward zero, not rounded: 2/3 gives 66, 199/200 gives 99, and 1/200 gives 0
// even though there is an error. The last case sets both counts to the largest int64, where errors
// times 100 cannot fit in 64 bits, and still expects 100.
TEST(MakeCountLine, PercentageIsTruncated) {
    struct Case { std::int64_t errors, responses; std::int32_t percentage; const char* text; };
    const Case cases[] = {
        {3, 10, 30, "3/10 (30%) url: web/web1 backend: /api/items"},
        {2, 3, 66, "2/3 (66%) url: web/web1 backend: /api/items"},
        {1, 3, 33, "1/3 (33%) url: web/web1 backend: /api/items"},
        {1, 200, 0, "1/200 (0%) url: web/web1 backend: /api/items"},
        {199, 200, 99, "199/200 (99%) url: web/web1 backend: /api/items"},
        {7, 7, 100, "7/7 (100%) url: web/web1 backend: /api/items"},
        {1234567, 98765432, 1, "1234567/98765432 (1%) url: web/web1 backend: /api/items"},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 100,
         "9223372036854775807/9223372036854775807 (100%) url: web/web1 backend: /api/items"},
    };
    for (const auto& c : cases) {
        // The pair is passed as responses first and errors second. The line prints them the other
        // way round, as errors/responses.
        const auto line = make_count_line("web/web1", "/api/items", {c.responses, c.errors});
        ASSERT_TRUE(line);
        EXPECT_EQ(line->percentage, c.percentage);
        EXPECT_EQ(format_count_line(*line), c.text);
    }
}

TEST(MakeCountLine, NoRecordWithoutErrors) {
    // Five responses with no error give an empty optional, so such a backend never produces a
    // line.
    EXPECT_FALSE(make_count_line("a/b", "/", {5, 0}));
}

TEST(FormatCountLine, CopiesPercentSignsAndBytes) {
    // The fields go in the order responses, errors, url, backend, percentage. The backend's
    // printf-like sequences and the U+FFFD bytes must come out unchanged.
    const count_line line{4, 1, "web/web1", "/%s%d%%/\xef\xbf\xbd", 25};
    EXPECT_EQ(format_count_line(line), "1/4 (25%) url: web/web1 backend: /%s%d%%/\xef\xbf\xbd");
}

// Urls keep the order they were first seen in (A before B). Backends under a url come out in
// reverse of first sight (r, q, p). Backend q, which has no errors, stays as an empty slot, so
// there is one entry per backend.
TEST(MakeCountLines, UrlsInOrderBackendsReversedAbsentKept) {
    results table;
    // Url A: p (2 errors), q (none), r (5 errors); url B: s, t.
    count_logline(table, "A", "p", "500");
    count_logline(table, "A", "p", "500");
    count_logline(table, "B", "s", "500");
    count_logline(table, "A", "q", "200");
    count_logline(table, "A", "r", "503");
    count_logline(table, "B", "t", "502");
    const auto lines = make_count_lines(table);
    ASSERT_EQ(lines.size(), 5u);
    auto key = [](const std::optional<count_line>& l) {
        return l ? l->url + " " + l->backend : std::string("absent");
    };
    EXPECT_EQ(key(lines[0]), "A r");
    EXPECT_EQ(key(lines[1]), "absent");
    EXPECT_EQ(key(lines[2]), "A p");
    EXPECT_EQ(key(lines[3]), "B t");
    EXPECT_EQ(key(lines[4]), "B s");
    EXPECT_EQ(lines[2]->errors, 2);
}

TEST(MakeCountLines, EmptyTableGivesNoEntries) {
    EXPECT_TRUE(make_count_lines(results{}).empty());
}
