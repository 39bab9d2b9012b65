// The day's count: a reader thread cuts the file into blocks of whole lines; matching threads
// find the day's entries of a block and fold its repeated pairs; counting threads, each the
// owner of a share of the pairs (by hash), take every block in file order and note where each
// of their pairs was first seen, so that the parts merge into the table a line-by-line count
// would have made. A bounded pool of blocks keeps memory flat.
#include "quillmark/day_count.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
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
    unsigned counters_left = 0;  // counting threads that have yet to count the block
};

// Everything the threads share, under one lock.
struct pipeline {
    std::mutex lock;
    std::condition_variable block_freed;    // the reader waits on it
    std::condition_variable block_read;     // the matchers wait on it
    std::condition_variable block_matched;  // the counting threads wait on it
    std::vector<std::unique_ptr<block>> free_blocks;
    std::deque<std::unique_ptr<block>> to_match;
    std::map<std::uint64_t, std::unique_ptr<block>> matched;
    std::uint64_t blocks_read = 0;
    bool reading_done = false;
    std::exception_ptr read_failure;
    std::exception_ptr count_failure;
    unsigned counters = 1;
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
            p.block_matched.notify_all();  // every counting thread waits for the end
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
        b->counters_left = p.counters;
        p.matched.emplace(number, std::move(b));
        guard.unlock();
        p.block_matched.notify_all();
    }
}

// The next block in file order, or nothing at the end of the file or when the run stops.
// Rethrows a read failure.
const block* next_matched(pipeline& p, std::uint64_t number) {
    std::unique_lock guard(p.lock);
    p.block_matched.wait(guard, [&] {
        return p.stopping || p.read_failure || p.count_failure || p.matched.contains(number) ||
               (p.reading_done && number == p.blocks_read);
    });
    if (p.read_failure) std::rethrow_exception(p.read_failure);
    const auto it = p.matched.find(number);
    return p.stopping || p.count_failure || it == p.matched.end() ? nullptr : it->second.get();
}

// A counting thread is done with block `number`; the last one hands it back to the reader.
void release_block(pipeline& p, std::uint64_t number) {
    {
        std::lock_guard guard(p.lock);
        const auto it = p.matched.find(number);
        if (--it->second->counters_left > 0) return;
        p.free_blocks.push_back(std::move(it->second));
        p.matched.erase(it);
    }
    p.block_freed.notify_one();
}

// The part of the table that one counting thread keeps: the pairs whose hash falls to it,
// with the position where each was first seen (block number, place in the block).
struct table_part {
    results table;
    std::vector<std::uint64_t> first_seen;
};

unsigned part_of(std::uint64_t hash, unsigned parts) {
    // Bits that pick neither the slot nor the tag inside the part's own index.
    return static_cast<unsigned>((hash >> 40) & 0xff) % parts;
}

void count_block(table_part& part, const block& b, std::uint64_t number, unsigned k,
                 unsigned parts, std::vector<std::uint32_t>& mine) {
    if (b.failure) std::rethrow_exception(b.failure);
    mine.clear();
    for (std::size_t i = 0; i < b.pairs.size(); ++i) {
        if (part_of(b.pairs[i].hash, parts) == k) mine.push_back(static_cast<std::uint32_t>(i));
    }
    // The index is too large for the caches: fetch slots, then the records they point to,
    // some pairs before they are counted.
    constexpr std::size_t slot_ahead = 16, record_ahead = 8;
    results& table = part.table;
    const std::size_t n = mine.size();
    for (std::size_t i = 0; i < std::min(slot_ahead, n); ++i) prefetch_pair(table, b.pairs[mine[i]].hash);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + slot_ahead < n) prefetch_pair(table, b.pairs[mine[i + slot_ahead]].hash);
        if (i + record_ahead < n) prefetch_record(table, b.pairs[mine[i + record_ahead]].hash);
        const block_pair& pair = b.pairs[mine[i]];
        if (count_pair(table, pair.hash, url_of(b, pair), backend_of(b, pair), pair.responses,
                       pair.errors)) {
            part.first_seen.push_back(number << 32 | mine[i]);
        }
    }
}

void count_blocks(pipeline& p, table_part& part, unsigned k) {
    std::vector<std::uint32_t> mine;
    for (std::uint64_t number = 0;; ++number) {
        const block* b = next_matched(p, number);
        if (!b) return;
        count_block(part, *b, number, k, p.counters, mine);
        release_block(p, number);
    }
}

// count_blocks on a thread of its own: a failure stops the whole count.
void count_blocks_or_stop(pipeline& p, table_part& part, unsigned k) {
    try {
        count_blocks(p, part, k);
    } catch (...) {
        {
            std::lock_guard guard(p.lock);
            if (!p.count_failure) p.count_failure = std::current_exception();
        }
        p.block_matched.notify_all();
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

// Threads for a machine of `cores` cores: one reads, some count, the rest match lines.
struct crew_size {
    unsigned matchers;
    unsigned counters;
};

crew_size crew_for(unsigned cores) {
    const unsigned counters = std::clamp(cores / 3, 1u, 4u);
    return {std::clamp(cores > counters + 1 ? cores - counters - 1 : 1u, 1u, 8u), counters};
}

}  // namespace

results count_day(int fd, std::string_view date) {
    pipeline p;
    const crew_size size = crew_for(std::max(1u, std::thread::hardware_concurrency()));
    p.counters = size.counters;
    for (unsigned i = 0; i < size.matchers + size.counters + 2; ++i) {
        p.free_blocks.push_back(std::make_unique<block>());
    }
    std::vector<table_part> parts(size.counters);
    thread_crew crew{p, {}};
    crew.threads.emplace_back(read_blocks, std::ref(p), fd);
    for (unsigned i = 0; i < size.matchers; ++i) {
        crew.threads.emplace_back(match_blocks, std::ref(p), date);
    }
    std::vector<std::thread> counters;
    for (unsigned k = 1; k < size.counters; ++k) {
        counters.emplace_back(count_blocks_or_stop, std::ref(p), std::ref(parts[k]), k);
    }
    // This thread counts part 0; then it waits for the other counting threads to finish.
    std::exception_ptr failure;
    try {
        count_blocks(p, parts[0], 0);
    } catch (...) {
        failure = std::current_exception();
        std::lock_guard guard(p.lock);
        p.stopping = true;
    }
    p.block_matched.notify_all();
    for (std::thread& t : counters) t.join();
    if (failure) std::rethrow_exception(failure);
    if (p.count_failure) std::rethrow_exception(p.count_failure);
    std::vector<results> tables;
    std::vector<std::vector<std::uint64_t>> first_seen;
    for (table_part& part : parts) {
        tables.push_back(std::move(part.table));
        first_seen.push_back(std::move(part.first_seen));
    }
    return merge_tables(std::move(tables), first_seen);
}

}  // namespace quillmark
