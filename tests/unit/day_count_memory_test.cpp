// The day count when memory runs out, and the memory it holds for long lines: an allocation
// that fails anywhere, in any thread, ends the count with the exact table or with the
// failure thrown to the caller; blocks grown for long lines give their memory back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "day_count_fixtures.h"
#include "failing_allocator.h"
#include "quillmark/day_count.h"

using namespace quillmark;
using namespace quillmark::day_count_fixtures;
namespace fa = quillmark::failing_allocator;

namespace {

constexpr std::string_view day = "22/Feb/2022";

struct threads {
    unsigned matchers, counters;
    std::size_t block_size;
};

day_count_config config_of(const threads& t) {
    day_count_config config;
    config.matchers = t.matchers;
    config.counters = t.counters;
    config.block_size = t.block_size;
    return config;
}

// How a count ended in a child process whose allocations failed as `arm` said.
enum ending { exact_table = 0, wrong_table = 1, out_of_memory = 2, other_failure = 3 };

// Counts in this (child) process with allocations armed to fail by `arm`; how it ended.
template <class Arm>
int ending_of_count(const std::string& content, const results& expected, const threads& t,
                    Arm&& arm) {
    ::alarm(60);  // a count that hangs ends on SIGALRM
    const day_count_config config = config_of(t);
    const read_fn reads = reads_of(content, 700);
    int ending = other_failure;
    try {
        arm();
        const results table = count_day(reads, day, config);
        fa::never_fail();
        ending = difference(table, expected).empty() ? exact_table : wrong_table;
    } catch (const std::bad_alloc&) {
        ending = out_of_memory;
    } catch (...) {
    }
    fa::never_fail();
    return ending;
}

std::string name_of(const threads& t) {
    return std::to_string(t.matchers) + " matchers, " + std::to_string(t.counters) +
           " counting threads, blocks of " + std::to_string(t.block_size);
}

}  // namespace

TEST(CountDayMemory, EveryFailedAllocationEndsInTheTableOrTheFailure) {
    // Small blocks and reads, so that blocks grow, the pool turns over and lines cross
    // blocks, in every thread configuration; each allocation of the count fails in turn.
    const std::string content = mixed_log(6000, 17);
    test_files::temp_dir dir;
    const results expected = folded_one_by_one(dir.write("log", content), day);
    ASSERT_GT(expected.pairs.size(), 5u);
    const threads configurations[] = {{0, 1, 256}, {1, 1, 256}, {2, 3, 64}, {4, 2, 1024}};
    for (const threads& t : configurations) {
        SCOPED_TRACE(name_of(t));
        fa::never_fail();
        (void)count_day(reads_of(content, 700), day, config_of(t));
        const long total = fa::allocations();  // differs a little between runs with threads
        ASSERT_GT(total, 10);
        // Case 2(n-1) fails allocation n alone, case 2(n-1)+1 every allocation from n on;
        // the cases run in processes side by side on the CPUs this process may use.
        const long last = total + total / 4;
        const std::vector<int> endings = statuses_of_cases(
            static_cast<std::size_t>(2 * last), allowed_cpus(), [&](std::size_t i) {
                const long n = static_cast<long>(i / 2) + 1;
                const bool once = i % 2 == 0;
                return ending_of_count(content, expected, t,
                                       [n, once] { once ? fa::fail_nth(n) : fa::fail_from(n); });
            });
        int failures = 0;
        for (long n = 1; n <= last; ++n) {
            const int once = endings[static_cast<std::size_t>(2 * (n - 1))];
            const int from = endings[static_cast<std::size_t>(2 * (n - 1) + 1)];
            EXPECT_TRUE(once == exact_table || once == out_of_memory) << "allocation " << n << " failed once: " << once;
            EXPECT_TRUE(from == exact_table || from == out_of_memory) << "allocations from " << n << " failed: " << from;
            failures += once == out_of_memory;
            if (HasFailure()) return;
        }
        EXPECT_GT(failures, 0) << "no failed allocation reached the caller";
    }
}

TEST(CountDayMemory, LongLinesHoldAboutTwiceWhatOneThreadNeeds) {
    // Twelve lines far longer than a block, among short ones. A block grown for one of them
    // gives its memory back when it returns to the pool, and the reader starts a block only
    // while at most one grown block waits to be counted: threads hold two grown blocks with
    // their keys, and the buffer passed from one to the next, where one thread holds one.
    std::string content;
    for (int i = 0; i < 12; ++i) {
        content += log_line(std::string(day), "web/web1", "503", "/" + std::string(1 << 20, 'a')) + "\n";
        for (int j = 0; j < 50; ++j) content += log_line(std::string(day), "web/web2") + "\n";
    }
    const auto peak_of = [&](const threads& t) {
        fa::never_fail();
        fa::reset_peak();
        const std::size_t before = fa::bytes_in_use();
        const results table = count_day(reads_of(content, 64 << 10), day, config_of(t));
        EXPECT_EQ(table.pairs.size(), 2u);
        return fa::peak_bytes_in_use() - before;
    };
    const std::size_t alone = peak_of({0, 1, 4096});
    for (const threads& t : {threads{3, 2, 4096}, threads{8, 4, 4096}}) {
        EXPECT_LE(peak_of(t), alone * 5 / 2) << name_of(t) << ": one thread needs " << alone;
    }
}
