// Report lines: one record per pair with errors, in the table's url order with each url's
// backends reversed, and the text of one record.
#include "quillmark/report.h"

namespace quillmark {

std::optional<count_line> make_count_line(std::string_view url, std::string_view backend,
                                          const backend_counts& counts) {
    if (counts.errors <= 0) return std::nullopt;
    // Double arithmetic, truncated toward zero, as the report has always computed it.
    const double quotient =
        static_cast<double>(counts.errors) * 100.0 / static_cast<double>(counts.responses);
    return count_line{counts.responses, counts.errors, std::string(url), std::string(backend),
                      static_cast<std::int32_t>(quotient)};
}

std::vector<std::uint32_t> resulting_order(const results& table) {
    std::vector<std::uint32_t> order;
    order.reserve(table.pairs.size());
    for (const url_backends& u : enumerate_urls(table)) {
        // Each backend goes to the front of its url's list: walk the url's backends backwards.
        order.insert(order.end(), u.pairs.rbegin(), u.pairs.rend());
    }
    return order;
}

std::vector<std::optional<count_line>> make_count_lines(const results& table) {
    std::vector<std::optional<count_line>> resulting_lines;
    for (const std::uint32_t n : resulting_order(table)) {
        const pair_record& p = *table.pairs[n];
        resulting_lines.push_back(make_count_line(p.url(), p.backend(), p.counts));
    }
    return resulting_lines;
}

std::string format_count_line(const count_line& line) {
    std::string text;
    text.reserve(32 + line.url.size() + line.backend.size());
    text += std::to_string(line.errors);
    text += '/';
    text += std::to_string(line.responses);
    text += " (";
    text += std::to_string(line.percentage);
    text += "%) url: ";
    text += line.url;
    text += " backend: ";
    text += line.backend;
    return text;
}

}  // namespace quillmark
