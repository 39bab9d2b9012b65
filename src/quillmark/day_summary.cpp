// The report lines of one day: read the log once, count the day's entries, sort, cut at 100.
#include "quillmark/day_summary.h"

#include <algorithm>
#include <stdexcept>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "quillmark/count_table.h"
#include "quillmark/day_count.h"
#include "quillmark/owned_fd.h"
#include "quillmark/report.h"

namespace quillmark {
namespace {

constexpr std::size_t max_report_lines = 100;

std::system_error os_error(int error, const std::string& what, const std::string& path) {
    return std::system_error(error, std::generic_category(), what + " \"" + path + "\"");
}

owned_fd open_log(const std::string& path) {
    owned_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) throw os_error(errno, "cannot open log file", path);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw os_error(errno, "cannot open log file", path);
    if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, "cannot open log file", path);
    // Reading front to back once: let the kernel read ahead generously.
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

std::vector<count_line> sorted_records(const results& table) {
    // Only pairs with errors become records; the others would be dropped at once.
    std::vector<count_line> records;
    for (const std::uint32_t n : resulting_order(table)) {
        const pair_record& p = *table.pairs[n];
        if (auto record = make_count_line(p.url(), p.backend(), p.counts)) {
            records.push_back(std::move(*record));
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const count_line& a, const count_line& b) { return a.errors > b.errors; });
    return records;
}

}  // namespace

std::vector<std::string> get_count_lines(const std::string& file_path, std::string_view date) {
    owned_fd file = open_log(file_path);
    std::vector<count_line> records;
    try {
        records = sorted_records(count_day(file.fd, date));
    } catch (...) {
        // The file closes on the way out; the cause (read error, overflow) stays attached.
        std::throw_with_nested(std::runtime_error("cannot summarise log file \"" + file_path + "\""));
    }
    file.reset();
    std::vector<std::string> texts;
    const std::size_t kept = std::min(records.size(), max_report_lines);
    texts.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) texts.push_back(format_count_line(records[i]));
    return texts;
}

}  // namespace quillmark
