// The count table: responses and 5xx errors for every (url, backend) pair of one day.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/huge_pages.h"
#include "quillmark/keyed_hash.h"
#include "quillmark/log_entry.h"

namespace quillmark {

struct backend_counts {
    std::int64_t responses = 0;
    std::int64_t errors = 0;

    bool operator==(const backend_counts&) const = default;
};

// One (url, backend) pair: its counters, followed in memory by the url and backend bytes.
struct pair_record {
    backend_counts counts;
    std::uint64_t hash = 0;  // pair_hash of url and backend, kept for growing the index
    std::size_t url_size = 0;
    std::size_t backend_size = 0;

    std::string_view url() const { return {reinterpret_cast<const char*>(this + 1), url_size}; }
    std::string_view backend() const {
        return {reinterpret_cast<const char*>(this + 1) + url_size, backend_size};
    }
};

// The url level and the backend level of a table: its urls in their order, each with its
// pairs (indexes into results::pairs) in the order of its backends.
struct url_backends {
    std::string_view url;
    std::vector<std::uint32_t> pairs;
};

// Keeps first-appearance order at every size: urls in the order of their first entry, and
// each url's backends in the order of their first entry under that url. Keys are the exact
// bytes of url and backend (backend already decoded as UTF-8).
struct results {
    hash_key key = random_hash_key();  // of pair_hash: drawn anew for every table
    std::vector<pair_record*> pairs;  // in order of the pair's first entry
    // Open-addressing index: each slot holds a record's address with a 16-bit hash tag in
    // its top bits, or 0 when empty.
    std::vector<std::uint64_t, huge_page_allocator<std::uint64_t>> slots;
    // The records, in blocks that never move once written.
    std::vector<huge_page_array<std::uint64_t>> record_blocks;
    std::uint64_t* record_next = nullptr;
    std::size_t record_block_free = 0;  // in 8-byte words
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

// The hash that a table with `key` files a pair under; may be computed away from the table.
std::uint64_t pair_hash(const hash_key& key, std::string_view url, std::string_view backend) noexcept;

// Asks the processor to fetch the index slot of `hash` ahead of its use.
void prefetch_pair(const results& table, std::uint64_t hash) noexcept;

// Asks the processor to fetch the record that the slot of `hash` points to, once that slot
// has been fetched.
void prefetch_record(const results& table, std::uint64_t hash) noexcept;

// Counts `responses` entries of one pair at once, `errors` of them with a 5xx status, with
// the pair's hash already computed under the table's key. Returns true when the pair is new to the table. Throws
// std::overflow_error("integer overflow") when a counter would pass INT64_MAX, exactly when
// counting them one by one would.
bool count_pair(results& table, std::uint64_t hash, std::string_view url,
                std::string_view backend, std::int64_t responses, std::int64_t errors);

// One table from tables that hold disjoint sets of pairs under one key, its pairs ordered by
// `first_seen` (for each part, one position per pair, ascending in the part's order).
results merge_tables(std::vector<results>&& parts,
                     const std::vector<std::vector<std::uint64_t>>& first_seen);

// Counts one entry: responses + 1, and errors + 1 when its status is a 5xx status.
// `backend` must be decoded UTF-8. Throws std::overflow_error on counter overflow.
void count_logline(results& table, std::string_view url, std::string_view backend,
                   std::string_view statuscode);
inline void count_logline(results& table, const log_entry& current_line) {
    count_logline(table, current_line.url, current_line.backend, current_line.statuscode);
}

}  // namespace quillmark
