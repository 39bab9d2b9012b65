// The threaded day count gives exactly the table of a plain line-by-line fold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>

#include "quillmark/day_count.h"
#include "quillmark/line_reader.h"
#include "quillmark/utf8.h"
#include "test_files.h"

using namespace quillmark;
using test_files::log_line;

namespace {

// The table built one line at a time, in file order.
results folded_one_by_one(const std::string& path, std::string_view date) {
    results table;
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string scratch;
    for_each_line(fd, [&](std::string_view line) {
        const auto entry = parse_logline(line);
        if (entry && entry->date == date) {
            count_logline(table, entry->url, decode_utf8(entry->backend, scratch), entry->statuscode);
        }
    });
    ::close(fd);
    return table;
}

results counted(const std::string& path, std::string_view date) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    results table = count_day(fd, date);
    ::close(fd);
    return table;
}

void expect_same(const results& a, const results& b) {
    ASSERT_EQ(a.pairs.size(), b.pairs.size());
    for (std::size_t i = 0; i < a.pairs.size(); ++i) {
        ASSERT_EQ(a.pairs[i]->url(), b.pairs[i]->url()) << i;
        ASSERT_EQ(a.pairs[i]->backend(), b.pairs[i]->backend()) << i;
        ASSERT_EQ(a.pairs[i]->counts, b.pairs[i]->counts) << i;
    }
}

}  // namespace

TEST(CountDay, SameTableAsOneByOneOverManyBlocks) {
    // About 12 MiB: many read blocks, pairs first seen in late blocks, other days, junk,
    // line breaks of every kind and bytes that are not UTF-8.
    std::mt19937_64 random(7);
    const char* days[] = {"22/Feb/2022", "22/Feb/2022", "22/Feb/2022", "21/Feb/2022"};
    const char* statuses[] = {"200", "503", "500", "404", "-1", "1503", "502"};
    const char* breaks[] = {"\n", "\n", "\r\n", "\r"};
    std::string content;
    while (content.size() < 12u << 20) {
        const std::uint64_t r = random();
        const std::size_t spread = 10 + content.size() / 20000;  // new pairs keep coming
        const std::string url = "be" + std::to_string(r % 5) + "/srv" + std::to_string(r % 3);
        std::string target = "/p" + std::to_string((r >> 8) % spread);
        if (r % 97 == 0) target += "\xff\xfe";
        if (r % 13 == 0) target += "?q=1";
        if (r % 50 == 0) {
            content += "junk line " + std::to_string(r);
        } else {
            content += log_line(days[(r >> 20) % 4], url, statuses[(r >> 24) % 7], target);
        }
        content += breaks[(r >> 30) % 4];
    }
    test_files::temp_dir dir;
    const std::string path = dir.write("log", content);
    const results expected = folded_one_by_one(path, "22/Feb/2022");
    ASSERT_GT(expected.pairs.size(), 300u);
    expect_same(counted(path, "22/Feb/2022"), expected);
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
