// The threaded day count gives exactly the table of a plain line-by-line fold.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "day_count_fixtures.h"
#include "quillmark/day_count.h"

using namespace quillmark;
using namespace quillmark::day_count_fixtures;

namespace {

void expect_same(const results& a, const results& b) { EXPECT_EQ(difference(a, b), ""); }

// The ids of this process's threads.
std::set<long> thread_ids() {
    std::set<long> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') ids.insert(std::strtol(entry->d_name, nullptr, 10));
        }
        ::closedir(tasks);
    }
    return ids;
}

// The threads of this process that are not among `before`.
int threads_since(const std::set<long>& before) {
    int started = 0;
    for (const long id : thread_ids()) started += !before.contains(id);
    return started;
}

}  // namespace

TEST(CountDay, SameTableAsOneByOneOverManyBlocks) {
    // About 12 MiB: many read blocks, pairs first seen in late blocks.
    const std::string content = mixed_log(12u << 20, 7);
    test_files::temp_dir dir;
    const std::string path = dir.write("log", content);
    const results expected = folded_one_by_one(path, "22/Feb/2022");
    ASSERT_GT(expected.pairs.size(), 300u);
    expect_same(counted(path, "22/Feb/2022"), expected);
}

// How the input comes: the block size the count asks for and the most one read gives.
struct Reading {
    std::size_t block_size, read_size;
};

void PrintTo(const Reading& r, std::ostream* out) {
    *out << "blocks of " << r.block_size << ", reads of " << r.read_size;
}

// One test for each reading, so that CTest runs them side by side.
class CountDayReading : public testing::TestWithParam<Reading> {};

TEST_P(CountDayReading, SameTableForEveryThreadCount) {
    const Reading r = GetParam();
    const std::string content = mixed_log(60000, 11);
    test_files::temp_dir dir;
    const results expected = folded_one_by_one(dir.write("log", content), "22/Feb/2022");
    ASSERT_GT(expected.pairs.size(), 10u);
    for (unsigned matchers : {0u, 1u, 3u}) {
        for (unsigned counters : {1u, 2u, 4u}) {
            day_count_config config;
            config.block_size = r.block_size;
            config.matchers = matchers;
            config.counters = counters;
            SCOPED_TRACE(std::to_string(matchers) + "/" + std::to_string(counters));
            std::size_t reads = 0;
            const read_fn counted_reads = [&, all = reads_of(content, r.read_size)](
                                              char* into, std::size_t room) {
                ++reads;
                return all(into, room);
            };
            expect_same(count_day(counted_reads, "22/Feb/2022", config), expected);
            // A read half-way through fails.
            EXPECT_THROW(count_day(reads_of(content, r.read_size, reads / 2 + 1), "22/Feb/2022", config),
                         std::system_error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockAndReadSizes, CountDayReading,
    testing::Values(Reading{1, 1}, Reading{3, 7}, Reading{64, 5}, Reading{500, 100000},
                    Reading{4096, 1}, Reading{1 << 19, 1 << 19}),
    [](const testing::TestParamInfo<Reading>& info) {
        return "Blocks" + std::to_string(info.param.block_size) + "Reads" +
               std::to_string(info.param.read_size);
    });

TEST(CountDay, LinesLongerThanAFreshBlock) {
    // A long line leaves the start of the next long one behind: more than a fresh block holds.
    const std::string first = log_line("22/Feb/2022", "web/web1", "503", "/" + std::string(1536 << 10, 'a'));
    const std::string second = log_line("22/Feb/2022", "web/web1", "500", "/" + std::string(1 << 20, 'b'));
    test_files::temp_dir dir;
    const results table = counted(dir.write("log", first + "\n" + second + "\n"), "22/Feb/2022");
    ASSERT_EQ(table.pairs.size(), 2u);
    EXPECT_EQ(table.pairs[0]->backend().size(), (1536u << 10) + 1);
    EXPECT_EQ(table.pairs[1]->counts, (backend_counts{1, 1}));
}

TEST(CountDay, GoesOnWithTheThreadsThatCouldStart) {
    // Under a limit on its processes a user cannot start every thread; the count goes on
    // with those that started, down to the calling thread alone.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user under a process limit";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const std::string content = mixed_log(200000, 5);
    test_files::temp_dir dir;
    const results expected = folded_one_by_one(dir.write("log", content), "22/Feb/2022");
    for (rlim_t limit = 1; limit <= 8; ++limit) {
        const int status = status_of_child([&] {
            const rlimit processes{limit, limit};
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                ::setrlimit(RLIMIT_NPROC, &processes) != 0 || ::setuid(nobody->pw_uid) != 0) {
                return 4;
            }
            day_count_config config;
            config.block_size = 4096;
            config.matchers = 3;
            config.counters = 3;
            return difference(count_day(reads_of(content, 1000), "22/Feb/2022", config), expected)
                       .empty() ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "limit " << limit;
    }
}

TEST(CountDay, OneAllowedCpuStartsNoThread) {
    const std::string content = mixed_log(100000, 9);
    test_files::temp_dir dir;
    const results expected = folded_one_by_one(dir.write("log", content), "22/Feb/2022");
    // The CPUs this process may use (taskset, a cpuset), which may be fewer than are online.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Counts on the first `cpus` of them; 0 when it ran on the calling thread alone.
    const auto count_on = [&](int cpus) {
        return status_of_child([&] {
            cpu_set_t chosen;
            CPU_ZERO(&chosen);
            for (int cpu = 0, n = 0; n < cpus; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &chosen);
                    ++n;
                }
            }
            if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) return 4;
            if (allowed_cpus() != static_cast<unsigned>(cpus)) return 6;
            // Threads of the process that the count did not start, a sanitizer's among them,
            // are there before it.
            const std::set<long> before = thread_ids();
            std::atomic<int> most_started = 0;
            const read_fn reads = reads_of(content, 4096);
            const results table = count_day(
                [&](char* into, std::size_t room) {
                    most_started = std::max(most_started.load(), threads_since(before));
                    return reads(into, room);
                },
                "22/Feb/2022", day_count_config_for(allowed_cpus()));
            if (!difference(table, expected).empty()) return 1;
            return most_started == 0 ? 0 : 7;
        });
    };
    EXPECT_EQ(count_on(1), 0);
    // Threads seen on more CPUs: the check above sees them when there are any.
    const int more = std::min(CPU_COUNT(&allowed), 3);
    if (more >= 2) {
        EXPECT_EQ(count_on(more), 7) << more << " CPUs";
    } else {
        std::cout << "Only one CPU is allowed here: that the check sees threads when a count "
                     "starts them is not shown.\n";
    }
}

TEST(CountDay, ThreadsForTheCpus) {
    struct Case { unsigned cpus, matchers, counters; };
    const Case cases[] = {{1, 0, 1}, {2, 1, 1}, {3, 1, 1}, {8, 5, 2}, {12, 7, 4}, {64, 8, 4}};
    for (const Case& c : cases) {
        const day_count_config config = day_count_config_for(c.cpus);
        EXPECT_EQ(config.matchers, c.matchers) << c.cpus;
        EXPECT_EQ(config.counters, c.counters) << c.cpus;
    }
}

TEST(CountDay, EmptyFileAndOtherDays) {
    test_files::temp_dir dir;
    EXPECT_TRUE(counted(dir.write("empty", ""), "22/Feb/2022").pairs.empty());
    EXPECT_TRUE(counted(dir.write("other", log_line("21/Feb/2022") + "\n"), "22/Feb/2022").pairs.empty());
}

TEST(CountDay, ReadFailureStopsTheCount) {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_THROW(count_day(fd, "22/Feb/2022"), std::system_error);
    ::close(fd);
}

TEST(CountDay, PipeThatIsWrittenWhileRead) {
    // The reading takes what arrives until the writer closes, as with a log being appended to.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        const std::string line = log_line() + "\n";
        for (int i = 0; i < 2000; ++i) {
            // Every line in two writes, the second one a little later.
            const std::size_t half = line.size() / 2;
            if (::write(fd, line.data(), half) < 0 ||
                ::write(fd, line.data() + half, line.size() - half) < 0) {
                break;
            }
        }
        const std::string last = log_line();  // still being written: no line break yet
        if (::write(fd, last.data(), last.size()) < 0) {}
        ::close(fd);
    });
    const results table = count_day(fds[0], "22/Feb/2022");
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(table.pairs.size(), 1u);
    EXPECT_EQ(table.pairs[0]->counts, (backend_counts{2001, 2001}));
}

TEST(CountDay, FileTruncatedBeforeItIsRead) {
    test_files::temp_dir dir;
    std::string content;
    for (int i = 0; i < 1000; ++i) content += log_line() + "\n";
    const std::string path = dir.write("log", content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(content.size() / 2)), 0);
    const results table = count_day(fd, "22/Feb/2022");
    ::close(fd);
    // The half that is left: the first 500 lines.
    ASSERT_EQ(table.pairs.size(), 1u);
    EXPECT_EQ(table.pairs[0]->counts.responses, 500);
}

TEST(CountDay, BinaryAndMalformedInputCountsNothing) {
    std::mt19937_64 random(3);
    std::string binary(std::size_t{1} << 20, '\0');
    for (char& c : binary) c = static_cast<char>(random());
    std::string no_breaks(std::size_t{3} << 20, 'x');
    std::string invalid;
    for (int i = 0; i < 100000; ++i) invalid += "\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x90\x28\xbc\n";
    test_files::temp_dir dir;
    for (const std::string* content : {&binary, &no_breaks, &invalid}) {
        EXPECT_TRUE(counted(dir.write("log", *content), "22/Feb/2022").pairs.empty());
    }
}

TEST(CountDay, EveryCountingThreadSeesTheEnd) {
    // The end of the input comes while every counting thread waits for a next block: each
    // of them must learn of it.
    for (int run = 0; run < 5; ++run) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([fd = fds[1]] {
            const std::string line = log_line() + "\n";
            for (int i = 0; i < 100; ++i) {
                if (::write(fd, line.data(), line.size()) < 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::close(fd);
        });
        const results table = count_day(fds[0], "22/Feb/2022");
        writer.join();
        ::close(fds[0]);
        ASSERT_EQ(table.pairs.size(), 1u);
    }
}
