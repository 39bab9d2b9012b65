// The count table: counting, the 5xx test, overflow and enumeration order.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmark/count_table.h"

using namespace quillmark;

namespace {

// Gathers the URL of each entry in the order enumerate_urls yields them, so a test can compare
// first-appearance order as a plain vector.
std::vector<std::string> url_order(const results& table) {
    std::vector<std::string> urls;
    for (const auto& u : enumerate_urls(table)) urls.emplace_back(u.url);
    return urls;
}

// Maps the pair indices of the entry whose url matches into table.pairs and reads each backend
// name; a url with no entry gives an empty vector.
std::vector<std::string> backend_order(const results& table, std::string_view url) {
    std::vector<std::string> backends;
    for (const auto& u : enumerate_urls(table)) {
        if (u.url != url) continue;
        for (auto i : u.pairs) backends.emplace_back(table.pairs[i]->backend());
    }
    return backends;
}

}  // namespace

// The rows pin the rule by example: a "5" followed by two digits anywhere in the text counts, so
// "1503", "-500" and "4500" count, while "50", "55", "5-03" and "5xx" do not.
TEST(Is5xxStatus, SearchesForFiveAndTwoDigits) {
    struct Case { const char* status; bool is_5xx; };
    const Case cases[] = {
        {"500", true}, {"503", true}, {"1503", true}, {"599", true}, {"-500", true},
        {"200", false}, {"50", false}, {"5-03", false}, {"-1", false}, {"-", false},
        {"5xx", false}, {"", false}, {"404", false}, {"4500", true}, {"55", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_5xx_status(c.status), c.is_5xx) << c.status;
}

// web1 gets five lines, of which "502", "504" and "503" are errors, giving {5, 3}; web2's "404"
// and "-1" give {2, 0}; web3 never appears, so find_counts returns null rather than zero counts.
TEST(CountLogline, CountsResponsesAndErrorsPerPair) {
    results table;
    for (const char* status : {"200", "502", "200", "504", "503"}) {
        count_logline(table, "web/web1", "/api", status);
    }
    count_logline(table, "web/web2", "/api", "404");
    count_logline(table, "web/web2", "/api", "-1");

    ASSERT_NE(find_counts(table, "web/web1", "/api"), nullptr);
    EXPECT_EQ(*find_counts(table, "web/web1", "/api"), (backend_counts{5, 3}));
    EXPECT_EQ(*find_counts(table, "web/web2", "/api"), (backend_counts{2, 0}));
    EXPECT_EQ(find_counts(table, "web/web3", "/api"), nullptr);
}

// No folding happens: letter case and a trailing space each make a distinct key, so four lines
// give four pairs.
TEST(CountLogline, KeysAreExactBytes) {
    results table;
    count_logline(table, "web/web1", "/Api", "500");
    count_logline(table, "web/web1", "/api", "500");
    count_logline(table, "web/web1", "/api ", "500");
    count_logline(table, "Web/web1", "/api", "500");
    EXPECT_EQ(table.pairs.size(), 4u);
}

// u1 comes back after u2 but keeps its first place. u2's /b1 was first counted in the first loop,
// so /b1 precedes /b2.
TEST(CountLogline, KeepsFirstAppearanceOrderAtEveryLevel) {
    results table;
    for (const char* url : {"u1", "u2", "u1", "u3"}) count_logline(table, url, "/b1", "200");
    for (const char* b : {"/b1", "/b2", "/b1"}) count_logline(table, "u2", b, "200");
    EXPECT_EQ(url_order(table), (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_EQ(backend_order(table, "u2"), (std::vector<std::string>{"/b1", "/b2"}));
}

TEST(CountLogline, ManyKeysStayFindableAndOrdered) {
    // Enough pairs to grow the index several times.
    results table;
    // i % 7 spreads 20000 distinct backends over seven URLs, each pair counted once with "503", so
    // each pair holds {1, 1}. u3 gets i = 3, 10, 17 and so on, which is 2857 backends, first /p3
    // then /p10.
    for (int i = 0; i < 20000; ++i) {
        count_logline(table, "u" + std::to_string(i % 7), "/p" + std::to_string(i), "503");
    }
    for (int i = 0; i < 20000; ++i) {
        const auto* c = find_counts(table, "u" + std::to_string(i % 7), "/p" + std::to_string(i));
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(*c, (backend_counts{1, 1}));
    }
    EXPECT_EQ(url_order(table), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5", "u6"}));
    const auto backends = backend_order(table, "u3");
    ASSERT_EQ(backends.size(), 2857u);
    EXPECT_EQ(backends[0], "/p3");
    EXPECT_EQ(backends[1], "/p10");
}

// inc_fn returns max from max - 1 and throws std::overflow_error when given max.
TEST(CountLogline, OverflowIsAFailureNotAWrap) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(inc_fn(max - 1), max);
    EXPECT_THROW(inc_fn(max), std::overflow_error);

    results table;
    count_logline(table, "web/web1", "/", "200");
    // Writing the field directly puts the pair one step from overflow without counting 2^63 lines.
    table.pairs[0]->counts.responses = max;
    try {
        count_logline(table, "web/web1", "/", "200");
        FAIL() << "no overflow failure";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "integer overflow");
    }
    // The failed count leaves responses at max rather than wrapped to a negative value.
    EXPECT_EQ(table.pairs[0]->counts.responses, max);
}

TEST(CountLogline, EmptyTableEnumeratesNothing) {
    const results table;
    // A default-built table has no URLs and no pairs.
    EXPECT_TRUE(enumerate_urls(table).empty());
    EXPECT_EQ(find_counts(table, "a", "b"), nullptr);
}
