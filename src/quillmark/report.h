// Report lines: the count table's pairs with errors, their percentage, and their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/count_table.h"

namespace quillmark {

struct count_line {
    std::int64_t responses = 0;
    std::int64_t errors = 0;
    std::string url;
    std::string backend;
    std::int32_t percentage = 0;

    bool operator==(const count_line&) const = default;
};

// One pair: a record when it had errors, else nothing.
std::optional<count_line> make_count_line(std::string_view url, std::string_view backend,
                                          const backend_counts& counts);

// The pairs of `table` (indexes into results::pairs) in report order before sorting: urls in
// table order, each url's backends in reverse table order.
std::vector<std::uint32_t> resulting_order(const results& table);

// One entry per pair, in resulting_order: a record, or nothing for a pair without errors.
std::vector<std::optional<count_line>> make_count_lines(const results& table);

// "errors/responses (percentage%) url: URL backend: BACKEND"
std::string format_count_line(const count_line& line);

}  // namespace quillmark
