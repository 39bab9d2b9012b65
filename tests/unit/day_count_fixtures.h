// Fixtures of the day count's tests: logs, reads that fail or come in pieces, the table a
// plain line-by-line fold makes, and a way to run a case in a child process.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillmark/count_table.h"
#include "quillmark/day_count.h"
#include "quillmark/line_reader.h"
#include "quillmark/log_entry.h"
#include "quillmark/utf8.h"
#include "test_files.h"

namespace quillmark::day_count_fixtures {

using test_files::log_line;


// The table built one line at a time, in file order.
inline results folded_one_by_one(const std::string& path, std::string_view date) {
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

inline results counted(const std::string& path, std::string_view date) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    results table = count_day(fd, date);
    ::close(fd);
    return table;
}

// What differs between two tables, or "" when they hold the same pairs in the same order.
inline std::string difference(const results& a, const results& b) {
    if (a.pairs.size() != b.pairs.size()) {
        return std::to_string(a.pairs.size()) + " pairs against " + std::to_string(b.pairs.size());
    }
    for (std::size_t i = 0; i < a.pairs.size(); ++i) {
        if (a.pairs[i]->url() != b.pairs[i]->url() ||
            a.pairs[i]->backend() != b.pairs[i]->backend() ||
            !(a.pairs[i]->counts == b.pairs[i]->counts)) {
            return "pair " + std::to_string(i);
        }
    }
    return "";
}

// Reads of `content`, `size` bytes at most each; read number `failing` (from 1) fails.
inline read_fn reads_of(const std::string& content, std::size_t size, std::size_t failing = 0) {
    auto position = std::make_shared<std::size_t>(0);
    auto reads = std::make_shared<std::size_t>(0);
    return [&content, size, failing, position, reads](char* into, std::size_t room) {
        if (++*reads == failing) throw std::system_error(EIO, std::generic_category(), "read failed");
        const std::size_t n = std::min({room, size, content.size() - *position});
        content.copy(into, n, *position);
        *position += n;
        return n;
    };
}

// A mix of the day's entries, other days, junk, long lines, every kind of line break and
// bytes that are not UTF-8, about `bytes` long.
inline std::string mixed_log(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const char* days[] = {"22/Feb/2022", "22/Feb/2022", "22/Feb/2022", "21/Feb/2022"};
    const char* statuses[] = {"200", "503", "500", "404", "-1", "1503", "502"};
    const char* breaks[] = {"\n", "\n", "\r\n", "\r"};
    std::string content;
    while (content.size() < bytes) {
        const std::uint64_t r = random();
        const std::size_t spread = 10 + content.size() / 20000;  // new pairs keep coming
        const std::string url = "be" + std::to_string(r % 5) + "/srv" + std::to_string(r % 3);
        std::string target = "/p" + std::to_string((r >> 8) % spread);
        if (r % 97 == 0) target += "\xff\xfe";
        if (r % 13 == 0) target += "?q=1";
        if (r % 61 == 0) target += std::string(r % 3000, 'L');
        if (r % 50 == 0) {
            content += "junk line " + std::to_string(r);
        } else {
            content += log_line(days[(r >> 20) % 4], url, statuses[(r >> 24) % 7], target);
        }
        content += breaks[(r >> 30) % 4];
    }
    return content;
}

// What `body` returns, 2 when it throws.
template <class Body>
int status_of_case(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return 2;
    }
}

// Forks a child that runs `body` and exits with what it returns (2 when it throws); the
// child's pid, or -1 when no child could be made.
template <class Body>
pid_t start_child(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(status_of_case(body));
    return pid;
}

// A child's exit status from waitpid's, 128 + signal when a signal ended it.
inline int exit_status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

constexpr int no_child = -1;  // the status of a case for which no child could be made

// Runs `body` in a child process; its exit status.
template <class Body>
int status_of_child(Body&& body) {
    const pid_t pid = start_child(body);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return no_child;
    return exit_status_of(status);
}

// Runs body(i) for every i below `count` in `width` worker processes side by side, each
// taking the next case in turn and running it in itself; their statuses, in the order of i
// (2 when body throws). A fresh child for every case would cost several times the case where
// page faults are dear (a virtual machine). A case that ends its worker (a signal, a hang
// ended by alarm) gets the worker's status, and a new worker goes on with the cases left.
template <class Body>
std::vector<int> statuses_of_cases(std::size_t count, unsigned width, Body&& body) {
    width = std::max(width, 1u);
    // Shared with the workers: the next case to take, the case each worker is on, then each
    // case's status.
    const std::size_t bytes = (1 + width) * sizeof(std::size_t) + count * sizeof(int);
    void* const shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return std::vector<int>(count, no_child);
    std::size_t* const next = static_cast<std::size_t*>(shared);
    std::size_t* const current = next + 1;
    int* const statuses = reinterpret_cast<int*>(current + width);
    *next = 0;
    std::fill_n(current, width, count);
    std::fill_n(statuses, count, no_child);
    const auto start_worker = [&](unsigned w) {
        return start_child([&, w] {
            for (std::size_t i; (i = std::atomic_ref(*next).fetch_add(1)) < count;) {
                current[w] = i;
                statuses[i] = status_of_case([&] { return body(i); });
                current[w] = count;
            }
            return 0;
        });
    };
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < width; ++w) workers.push_back(start_worker(w));
    for (unsigned w = 0; w < width; ++w) {
        for (int status = 0; workers[w] > 0 && ::waitpid(workers[w], &status, 0) == workers[w];) {
            if (current[w] == count) break;  // ended between cases: nothing to say
            statuses[current[w]] = exit_status_of(status);
            current[w] = count;
            workers[w] = start_worker(w);
        }
    }
    std::vector<int> ended(statuses, statuses + count);
    ::munmap(shared, bytes);
    return ended;
}

}  // namespace quillmark::day_count_fixtures
