// The count table: a flat open-addressing index over the pairs, kept in the order of their
// first entry, which gives first-appearance order at every level and every size. Key texts
// are copied once into large blocks, so a new pair costs no allocation of its own.
#include "quillmark/count_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <new>
#include <unordered_map>

namespace quillmark {
namespace {

constexpr std::size_t record_block_words = huge_page_size / sizeof(std::uint64_t);
constexpr std::size_t first_slot_count = 1 << 12;

}  // namespace

std::uint64_t pair_hash(const hash_key& key, std::string_view url,
                        std::string_view backend) noexcept {
    // The url's length first, so that no other split of the same bytes gives the same text.
    siphash_stream<1, 3> hash(key);
    hash.add(std::uint64_t{url.size()});
    hash.add(url);
    hash.add(backend);
    return hash.finish();
}

namespace {

// Record addresses are below 2^48 and 8-byte aligned: the top 16 bits of a slot carry a tag.
constexpr std::uint64_t address_bits = 0x0000ffffffffffffULL;
constexpr std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash & ~address_bits; }
pair_record* record_of(std::uint64_t slot) noexcept {
    return reinterpret_cast<pair_record*>(slot & address_bits);
}

// Slot holding the pair, or the empty slot where it belongs.
std::size_t probe(const results& table, std::uint64_t hash, std::string_view url,
                  std::string_view backend) noexcept {
    const std::size_t mask = table.slots.size() - 1;
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = table.slots[i];
        if (slot == 0) return i;
        if (tag_of(slot) != tag) continue;
        const pair_record* r = record_of(slot);
        if (r->backend() == backend && r->url() == url) return i;
    }
}

void grow_index(results& table) {
    const std::size_t size = table.slots.empty() ? first_slot_count : table.slots.size() * 2;
    table.slots.assign(size, 0);
    const std::size_t mask = size - 1;
    for (pair_record* r : table.pairs) {
        const std::uint64_t h = r->hash;
        std::size_t i = h & mask;
        while (table.slots[i] != 0) i = (i + 1) & mask;
        table.slots[i] = tag_of(h) | reinterpret_cast<std::uint64_t>(r);
    }
}

// A new record for the pair, with zero counts, in the table's record storage.
pair_record* new_record(results& table, std::uint64_t hash, std::string_view url,
                        std::string_view backend) {
    constexpr std::size_t word = sizeof(std::uint64_t);
    const std::size_t words = (sizeof(pair_record) + url.size() + backend.size() + word - 1) / word;
    if (words > table.record_block_free) {
        const std::size_t size = std::max(record_block_words, words);
        table.record_blocks.push_back(make_huge_page_array<std::uint64_t>(size));
        table.record_next = table.record_blocks.back().get();
        table.record_block_free = size;
    }
    auto* r = new (table.record_next) pair_record{{}, hash, url.size(), backend.size()};
    char* const text = reinterpret_cast<char*>(r + 1);
    if (!url.empty()) std::memcpy(text, url.data(), url.size());
    if (!backend.empty()) std::memcpy(text + url.size(), backend.data(), backend.size());
    table.record_next += words;
    table.record_block_free -= words;
    return r;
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

void prefetch_pair(const results& table, std::uint64_t hash) noexcept {
    if (!table.slots.empty()) __builtin_prefetch(&table.slots[hash & (table.slots.size() - 1)]);
}

void prefetch_record(const results& table, std::uint64_t hash) noexcept {
    if (table.slots.empty()) return;
    const std::uint64_t slot = table.slots[hash & (table.slots.size() - 1)];
    if (slot != 0) __builtin_prefetch(record_of(slot));
}

bool count_pair(results& table, std::uint64_t hash, std::string_view url,
                std::string_view backend, std::int64_t responses, std::int64_t errors) {
    // Keep the load factor at most one half so probe sequences stay short.
    if ((table.pairs.size() + 1) * 2 > table.slots.size()) {
        grow_index(table);
    }
    const std::size_t i = probe(table, hash, url, backend);
    const bool added = table.slots[i] == 0;
    if (added) {
        table.pairs.push_back(new_record(table, hash, url, backend));
        table.slots[i] = tag_of(hash) | reinterpret_cast<std::uint64_t>(table.pairs.back());
    }
    backend_counts& c = record_of(table.slots[i])->counts;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (c.responses > max - responses) throw std::overflow_error("integer overflow");
    c.responses += responses;
    c.errors += errors;  // errors <= responses: never passes the check above
    return added;
}

void count_logline(results& table, std::string_view url, std::string_view backend,
                   std::string_view statuscode) {
    count_pair(table, pair_hash(table.key, url, backend), url, backend, inc_fn(0), inc_errors_fn(0, statuscode));
}

results merge_tables(std::vector<results>&& parts,
                     const std::vector<std::vector<std::uint64_t>>& first_seen) {
    results merged;
    if (!parts.empty()) merged.key = parts.front().key;
    std::size_t total = 0;
    for (const results& part : parts) total += part.pairs.size();
    merged.pairs.reserve(total);
    // A k-way merge of the parts' pairs by their first position.
    std::vector<std::size_t> next(parts.size(), 0);
    for (;;) {
        std::size_t best = parts.size();
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (next[k] < parts[k].pairs.size() &&
                (best == parts.size() || first_seen[k][next[k]] < first_seen[best][next[best]])) {
                best = k;
            }
        }
        if (best == parts.size()) break;
        merged.pairs.push_back(parts[best].pairs[next[best]++]);
    }
    for (results& part : parts) {
        for (auto& b : part.record_blocks) merged.record_blocks.push_back(std::move(b));
        part = results{};  // its index goes before the merged one is made
    }
    // An index sized for the pairs, so that counting can go on in the merged table.
    std::size_t slots = first_slot_count;
    while (slots < 2 * (total + 1)) slots *= 2;
    merged.slots.resize(slots / 2);
    grow_index(merged);
    return merged;
}

const backend_counts* find_counts(const results& table, std::string_view url,
                                  std::string_view backend) {
    if (table.slots.empty()) return nullptr;
    const std::uint64_t slot = table.slots[probe(table, pair_hash(table.key, url, backend), url, backend)];
    return slot == 0 ? nullptr : &record_of(slot)->counts;
}

std::vector<url_backends> enumerate_urls(const results& table) {
    std::vector<url_backends> urls;
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t n = 0; n < table.pairs.size(); ++n) {
        const std::string_view url = table.pairs[n]->url();
        auto [it, added] = position.try_emplace(url, urls.size());
        if (added) urls.push_back({url, {}});
        urls[it->second].pairs.push_back(static_cast<std::uint32_t>(n));
    }
    return urls;
}

}  // namespace quillmark
