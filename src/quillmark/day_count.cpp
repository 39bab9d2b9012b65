// The day's count: a reader thread cuts the file into blocks of whole lines, worker threads
// match their lines and keep the day's entries with their hashes, and the calling thread
// counts the blocks in file order. A bounded pool of blocks keeps memory flat.
#include "quillmark/day_count.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmark/line_reader.h"
#include "quillmark/log_entry.h"
#include "quillmark/utf8.h"

namespace quillmark {
namespace {

// One pair of the day as one block saw it: its entries there, folded. Its url and backend
// stand one after the other in the block's key bytes, from `offset` on.
struct block_pair {
    std::uint64_t hash;
    std::size_t offset;
    std::size_t url_size;
    std::size_t backend_size;
    std::int64_t responses;
    std::int64_t errors;
};

struct block {
    std::uint64_t number = 0;
    line_block lines;
    // The block's pairs in the order of their first entry in the block. Counting them in
    // this order keeps the table's first-appearance order.
    std::vector<block_pair> pairs;
    std::string keys;  // the pairs' texts, packed: read front to back when counted
    std::vector<std::uint32_t> index;  // open addressing over `pairs` (index + 1; 0 empty)
    std::exception_ptr failure;
};

// Everything the threads share, under one lock.
struct pipeline {
    std::mutex lock;
    std::condition_variable block_freed;    // the reader waits on it
    std::condition_variable block_read;     // the matchers wait on it
    std::condition_variable block_matched;  // the counting thread waits on it
    std::vector<std::unique_ptr<block>> free_blocks;
    std::deque<std::unique_ptr<block>> to_match;
    std::map<std::uint64_t, std::unique_ptr<block>> matched;
    std::uint64_t blocks_read = 0;
    bool reading_done = false;
    std::exception_ptr read_failure;
    bool stopping = false;
};

std::string_view url_of(const block& b, const block_pair& pair) {
    return {b.keys.data() + pair.offset, pair.url_size};
}
std::string_view backend_of(const block& b, const block_pair& pair) {
    return {b.keys.data() + pair.offset + pair.url_size, pair.backend_size};
}

void grow_block_index(block& b) {
    b.index.assign(std::max<std::size_t>(b.index.size() * 2, 1 << 12), 0);
    const std::size_t mask = b.index.size() - 1;
    for (std::size_t n = 0; n < b.pairs.size(); ++n) {
        std::size_t i = b.pairs[n].hash & mask;
        while (b.index[i] != 0) i = (i + 1) & mask;
        b.index[i] = static_cast<std::uint32_t>(n + 1);
    }
}

// Adds one entry of the day to the block's folded pairs.
void fold_entry(block& b, std::string_view url, std::string_view backend, bool is_5xx) {
    if ((b.pairs.size() + 1) * 2 > b.index.size()) grow_block_index(b);
    const std::uint64_t hash = pair_hash(url, backend);
    const std::size_t mask = b.index.size() - 1;
    std::size_t i = hash & mask;
    for (; b.index[i] != 0; i = (i + 1) & mask) {
        block_pair& pair = b.pairs[b.index[i] - 1];
        if (pair.hash == hash && backend_of(b, pair) == backend && url_of(b, pair) == url) {
            ++pair.responses;  // no overflow: a block holds fewer lines than bytes
            pair.errors += is_5xx;
            return;
        }
    }
    b.pairs.push_back({hash, b.keys.size(), url.size(), backend.size(), 1, is_5xx ? 1 : 0});
    b.index[i] = static_cast<std::uint32_t>(b.pairs.size());
    b.keys += url;
    b.keys += backend;
}

void match_block(block& b, std::string_view date) {
    b.pairs.clear();
    b.keys.clear();
    std::fill(b.index.begin(), b.index.end(), 0);
    std::string scratch;
    split_lines(b.lines.text(), [&](std::string_view line) {
        const auto entry = parse_logline(line);
        if (!entry || entry->date != date) return;
        fold_entry(b, entry->url, decode_utf8(entry->backend, scratch),
                   is_5xx_status(entry->statuscode));
    });
}

void read_blocks(pipeline& p, int fd) {
    block_reader reader{fd, {}, false};
    for (;;) {
        std::unique_ptr<block> b;
        {
            std::unique_lock guard(p.lock);
            p.block_freed.wait(guard, [&] { return p.stopping || !p.free_blocks.empty(); });
            if (p.stopping) return;
            b = std::move(p.free_blocks.back());
            p.free_blocks.pop_back();
        }
        bool more = false;
        std::exception_ptr failure;
        try {
            more = read_block(reader, b->lines);
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock guard(p.lock);
        if (failure || !more) {
            p.read_failure = failure;
            p.reading_done = true;
            p.free_blocks.push_back(std::move(b));
            guard.unlock();
            p.block_read.notify_all();
            p.block_matched.notify_one();
            return;
        }
        b->number = p.blocks_read++;
        p.to_match.push_back(std::move(b));
        guard.unlock();
        p.block_read.notify_one();
    }
}

void match_blocks(pipeline& p, std::string_view date) {
    for (;;) {
        std::unique_ptr<block> b;
        {
            std::unique_lock guard(p.lock);
            p.block_read.wait(guard, [&] {
                return p.stopping || !p.to_match.empty() || p.reading_done;
            });
            if (p.stopping || p.to_match.empty()) return;
            b = std::move(p.to_match.front());
            p.to_match.pop_front();
        }
        try {
            match_block(*b, date);
        } catch (...) {
            b->failure = std::current_exception();
        }
        std::unique_lock guard(p.lock);
        const std::uint64_t number = b->number;
        p.matched.emplace(number, std::move(b));
        guard.unlock();
        p.block_matched.notify_one();
    }
}

// The next block in file order, or nothing at the end of the file. Rethrows a read failure.
std::unique_ptr<block> next_matched(pipeline& p, std::uint64_t number) {
    std::unique_lock guard(p.lock);
    p.block_matched.wait(guard, [&] {
        return p.read_failure || p.matched.contains(number) ||
               (p.reading_done && number == p.blocks_read);
    });
    if (p.read_failure) std::rethrow_exception(p.read_failure);
    const auto it = p.matched.find(number);
    if (it == p.matched.end()) return nullptr;
    std::unique_ptr<block> b = std::move(it->second);
    p.matched.erase(it);
    return b;
}

void count_block(results& table, const block& b) {
    if (b.failure) std::rethrow_exception(b.failure);
    // The index is too large for the caches: fetch slots, then the records they point to,
    // some pairs before they are counted.
    constexpr std::size_t slot_ahead = 16, record_ahead = 8;
    const std::size_t n = b.pairs.size();
    for (std::size_t i = 0; i < std::min(slot_ahead, n); ++i) prefetch_pair(table, b.pairs[i].hash);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + slot_ahead < n) prefetch_pair(table, b.pairs[i + slot_ahead].hash);
        if (i + record_ahead < n) prefetch_record(table, b.pairs[i + record_ahead].hash);
        const block_pair& pair = b.pairs[i];
        count_pair(table, pair.hash, url_of(b, pair), backend_of(b, pair), pair.responses,
                   pair.errors);
    }
}

// Stops and joins the threads on every way out of count_day.
struct thread_crew {
    pipeline& p;
    std::vector<std::thread> threads;
    ~thread_crew() {
        {
            std::lock_guard guard(p.lock);
            p.stopping = true;
        }
        p.block_freed.notify_all();
        p.block_read.notify_all();
        for (std::thread& t : threads) t.join();
    }
};

unsigned matcher_count() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1u, 8u);
}

}  // namespace

results count_day(int fd, std::string_view date) {
    pipeline p;
    const unsigned matchers = matcher_count();
    for (unsigned i = 0; i < matchers + 3; ++i) p.free_blocks.push_back(std::make_unique<block>());
    results table;
    thread_crew crew{p, {}};
    crew.threads.emplace_back(read_blocks, std::ref(p), fd);
    for (unsigned i = 0; i < matchers; ++i) crew.threads.emplace_back(match_blocks, std::ref(p), date);
    for (std::uint64_t number = 0;; ++number) {
        std::unique_ptr<block> b = next_matched(p, number);
        if (!b) break;
        count_block(table, *b);
        {
            std::lock_guard guard(p.lock);
            p.free_blocks.push_back(std::move(b));
        }
        p.block_freed.notify_one();
    }
    return table;
}

}  // namespace quillmark
