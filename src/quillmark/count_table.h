// The count table: responses and 5xx errors for every (url, backend) pair of one day.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/log_entry.h"

namespace quillmark {

struct backend_counts {
    std::int64_t responses = 0;
    std::int64_t errors = 0;

    bool operator==(const backend_counts&) const = default;
};

// One (url, backend) pair and its counters.
struct counted_pair {
    std::string url;
    std::string backend;
    backend_counts counts;
};

// The urls of the table in their order, each with its pairs (indexes into results::pairs)
// in the order of its backends.
struct url_backends {
    std::string_view url;
    std::vector<std::uint32_t> pairs;
};

// Keeps first-appearance order at every size: urls in the order of their first entry, and
// each url's backends in the order of their first entry under that url. Keys are the exact
// bytes of url and backend (backend already decoded as UTF-8).
struct results {
    std::vector<counted_pair> pairs;  // in order of the pair's first entry
    // Open-addressing index over `pairs`: each slot holds a pair index + 1, or 0 when empty;
    // its hash tag beside it spares most key comparisons.
    std::vector<std::uint32_t> slots;
    std::vector<std::uint32_t> slot_tags;
};

// The url level and the backend level of `table`, both in enumeration order.
std::vector<url_backends> enumerate_urls(const results& table);

// The counters of one pair, or nullptr when the pair is not in the table.
const backend_counts* find_counts(const results& table, std::string_view url,
                                  std::string_view backend);

// "5\d\d" found anywhere in the status text.
bool is_5xx_status(std::string_view statuscode) noexcept;

// The counter step: n + 1. Throws std::overflow_error("integer overflow") at INT64_MAX.
std::int64_t inc_fn(std::int64_t current_responses);

// The error counter step for one entry: inc_fn when its status is a 5xx status, else n.
std::int64_t inc_errors_fn(std::int64_t current_errors, std::string_view statuscode);

// Counts one entry: responses + 1, and errors + 1 when its status is a 5xx status.
// `backend` must be decoded UTF-8. Throws std::overflow_error on counter overflow.
void count_logline(results& table, std::string_view url, std::string_view backend,
                   std::string_view statuscode);
inline void count_logline(results& table, const log_entry& current_line) {
    count_logline(table, current_line.url, current_line.backend, current_line.statuscode);
}

}  // namespace quillmark
