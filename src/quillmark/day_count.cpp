// The day's count: a reader thread cuts the file into blocks of whole lines; matching threads
// find the day's entries of a block and fold its repeated pairs; counting threads, each the
// owner of a share of the pairs (by hash), take every block in file order and note where each
// of their pairs was first seen, so that the parts merge into the table a line-by-line count
// would have made. A bounded pool of blocks keeps memory flat. On one CPU, or when no thread
// can be started, the calling thread does the same steps in turn.
#include "quillmark/day_count.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <sched.h>
#include <system_error>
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
    unsigned counters = 1;  // settled before the first block is matched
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
void fold_entry(block& b, const hash_key& key, std::string_view url, std::string_view backend,
                bool is_5xx) {
    if ((b.pairs.size() + 1) * 2 > b.index.size()) grow_block_index(b);
    const std::uint64_t hash = pair_hash(key, url, backend);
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

void match_block(block& b, std::string_view date, const hash_key& key) {
    b.pairs.clear();
    b.keys.clear();
    std::fill(b.index.begin(), b.index.end(), 0);
    std::string scratch;
    split_lines(b.lines.text(), [&](std::string_view line) {
        const auto entry = parse_logline(line);
        if (!entry || entry->date != date) return;
        fold_entry(b, key, entry->url, decode_utf8(entry->backend, scratch),
                   is_5xx_status(entry->statuscode));
    });
}

void read_blocks(pipeline& p, const read_fn& read, std::size_t block_size) {
    block_reader reader{read, block_size};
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

void match_blocks(pipeline& p, std::string_view date, const hash_key& key) {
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
            match_block(*b, date, key);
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

// The threads of one count, stopped and joined on every way out of count_day.
struct thread_crew {
    pipeline& p;
    std::vector<std::thread> counters;  // on the normal way out, joined once they are done
    std::vector<std::thread> feeders;   // the reader and the matchers

    // Starts a thread; false when the system cannot start one more (a limit on processes
    // or on memory). `into` has room reserved, so a started thread is always kept.
    template <class... Args>
    static bool start(std::vector<std::thread>& into, Args&&... args) {
        try {
            into.emplace_back(std::forward<Args>(args)...);
            return true;
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void stop() {
        {
            std::lock_guard guard(p.lock);
            p.stopping = true;
        }
        p.block_freed.notify_all();
        p.block_read.notify_all();
        p.block_matched.notify_all();
    }

    static void join(std::vector<std::thread>& threads) {
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
    }

    void stop_and_join() {
        stop();
        join(counters);
        join(feeders);
    }

    ~thread_crew() { stop_and_join(); }
};

// The whole count on the calling thread: each block read, matched and counted in turn.
results count_in_turn(const read_fn& read, std::string_view date, const day_count_config& config) {
    block_reader reader{read, config.block_size};
    block b;
    table_part part;
    part.table.key = config.key;
    std::vector<std::uint32_t> mine;
    for (std::uint64_t number = 0; read_block(reader, b.lines); ++number) {
        match_block(b, date, config.key);
        count_block(part, b, number, 0, 1, mine);
    }
    return std::move(part.table);
}

}  // namespace

unsigned allowed_cpus() {
    // The mask is sized for the machine's possible CPUs; a larger machine wants a larger one.
    for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
        cpu_set_t* const set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int got = ::sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got == 0) return std::max(count, 1);
        if (error != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

day_count_config day_count_config_for(unsigned cpus) {
    // One thread reads, some count, the rest match lines; on one CPU the caller does it all.
    day_count_config config;
    if (cpus <= 1) return config;
    config.counters = std::clamp(cpus / 3, 1u, 4u);
    config.matchers = std::clamp(cpus > config.counters + 1 ? cpus - config.counters - 1 : 1u, 1u, 8u);
    return config;
}

results count_day(const read_fn& read, std::string_view date, const day_count_config& config) {
    if (config.matchers == 0) return count_in_turn(read, date, config);
    pipeline p;
    std::vector<table_part> parts(std::max(config.counters, 1u));
    for (table_part& part : parts) part.table.key = config.key;
    thread_crew crew{p, {}, {}};
    crew.counters.reserve(parts.size());
    crew.feeders.reserve(config.matchers + 1);
    // Counting threads first: a block is matched for as many of them as could be started.
    unsigned counters = 1;  // this thread counts part 0
    while (counters < parts.size() &&
           crew.start(crew.counters, count_blocks_or_stop, std::ref(p), std::ref(parts[counters]),
                      counters)) {
        ++counters;
    }
    parts.resize(counters);
    {
        std::lock_guard guard(p.lock);
        p.counters = counters;
        for (unsigned i = 0; i < config.matchers + counters + 2; ++i) {
            p.free_blocks.push_back(std::make_unique<block>());
        }
    }
    unsigned matchers = 0;
    while (matchers < config.matchers &&
           crew.start(crew.feeders, match_blocks, std::ref(p), date, std::cref(config.key))) {
        ++matchers;
    }
    // The reader last: until it runs nothing has been read, and all can still be done here.
    if (matchers == 0 ||
        !crew.start(crew.feeders, read_blocks, std::ref(p), std::cref(read), config.block_size)) {
        crew.stop_and_join();
        return count_in_turn(read, date, config);
    }
    // This thread counts part 0; then it waits for the other counting threads to finish.
    std::exception_ptr failure;
    try {
        count_blocks(p, parts[0], 0);
    } catch (...) {
        failure = std::current_exception();
        crew.stop();
    }
    thread_crew::join(crew.counters);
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

results count_day(int fd, std::string_view date) {
    return count_day(read_from_fd(fd), date, day_count_config_for(allowed_cpus()));
}

}  // namespace quillmark
