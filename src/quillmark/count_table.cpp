// The count table: a flat open-addressing index over a vector of pairs kept in the order of
// their first entry, which gives first-appearance order at every level and every size.
#include "quillmark/count_table.h"

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace quillmark {
namespace {

constexpr std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

std::uint64_t pair_hash(std::string_view url, std::string_view backend) noexcept {
    const std::uint64_t a = std::hash<std::string_view>{}(url);
    const std::uint64_t b = std::hash<std::string_view>{}(backend);
    return mix(a * 0x9e3779b97f4a7c15ULL ^ b);
}

// Slot holding the pair, or the empty slot where it belongs.
std::size_t probe(const results& table, std::uint64_t hash, std::string_view url,
                  std::string_view backend) noexcept {
    const std::size_t mask = table.slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = table.slots[i];
        if (slot == 0) return i;
        if (table.slot_tags[i] != tag) continue;
        const counted_pair& p = table.pairs[slot - 1];
        if (p.url == url && p.backend == backend) return i;
    }
}

void grow(results& table) {
    const std::size_t size = table.slots.empty() ? 1024 : table.slots.size() * 2;
    if (size > (std::size_t{1} << 32)) throw std::length_error("count table too large");
    table.slots.assign(size, 0);
    table.slot_tags.assign(size, 0);
    for (std::size_t n = 0; n < table.pairs.size(); ++n) {
        const counted_pair& p = table.pairs[n];
        const std::uint64_t h = pair_hash(p.url, p.backend);
        const std::size_t i = probe(table, h, p.url, p.backend);
        table.slots[i] = static_cast<std::uint32_t>(n + 1);
        table.slot_tags[i] = static_cast<std::uint32_t>(h >> 32);
    }
}

}  // namespace

bool is_5xx_status(std::string_view s) noexcept {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == '5' && digit(s[i + 1]) && digit(s[i + 2])) return true;
    }
    return false;
}

std::int64_t inc_fn(std::int64_t current_responses) {
    if (current_responses == std::numeric_limits<std::int64_t>::max()) {
        throw std::overflow_error("integer overflow");
    }
    return current_responses + 1;
}

std::int64_t inc_errors_fn(std::int64_t current_errors, std::string_view statuscode) {
    return is_5xx_status(statuscode) ? inc_fn(current_errors) : current_errors;
}

void count_logline(results& table, std::string_view url, std::string_view backend,
                   std::string_view statuscode) {
    // Keep the load factor at most one half so probe sequences stay short.
    if ((table.pairs.size() + 1) * 2 > table.slots.size()) grow(table);
    const std::uint64_t h = pair_hash(url, backend);
    const std::size_t i = probe(table, h, url, backend);
    if (table.slots[i] == 0) {
        table.pairs.push_back({std::string(url), std::string(backend), {}});
        table.slots[i] = static_cast<std::uint32_t>(table.pairs.size());
        table.slot_tags[i] = static_cast<std::uint32_t>(h >> 32);
    }
    backend_counts& c = table.pairs[table.slots[i] - 1].counts;
    c.responses = inc_fn(c.responses);
    c.errors = inc_errors_fn(c.errors, statuscode);
}

const backend_counts* find_counts(const results& table, std::string_view url,
                                  std::string_view backend) {
    if (table.slots.empty()) return nullptr;
    const std::size_t i = probe(table, pair_hash(url, backend), url, backend);
    return table.slots[i] == 0 ? nullptr : &table.pairs[table.slots[i] - 1].counts;
}

std::vector<url_backends> enumerate_urls(const results& table) {
    std::vector<url_backends> urls;
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t n = 0; n < table.pairs.size(); ++n) {
        const std::string_view url = table.pairs[n].url;
        auto [it, added] = position.try_emplace(url, urls.size());
        if (added) urls.push_back({url, {}});
        urls[it->second].pairs.push_back(static_cast<std::uint32_t>(n));
    }
    return urls;
}

}  // namespace quillmark
