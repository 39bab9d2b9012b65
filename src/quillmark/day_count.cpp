// The day's count: a reader thread cuts the file into blocks of whole lines; matching threads
// find the day's entries of a block and fold its repeated pairs; counting threads, each the
// owner of a share of the pairs (by hash), take every block in file order and note where each
// of their pairs was first seen, so that the parts merge into the table a line-by-line count
// would have made. A bounded pool of blocks keeps memory flat: a block grown for a long line
// gives its memory back once counted (its line buffer goes to the reader, for the next long
// line), and at most two grown blocks exist at a time. A failure in any thread stops them
// all and reaches the caller. On one CPU, or when the reader or a first matcher cannot be
// started, the calling thread does the same steps in turn.
#include "quillmark/day_count.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sched.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillmark/line_reader.h"
#include "quillmark/log_entry.h"
#include "quillmark/utf8.h"
#include "quillmark/worker_thread.h"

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
    unsigned counters_left = 0;  // counting threads that have yet to count the block
};

// Everything the threads share, under one lock.
struct pipeline {
    std::mutex lock;
    std::condition_variable block_freed;    // the reader waits on it
    std::condition_variable block_read;     // the matchers wait on it
    std::condition_variable block_matched;  // the counting threads wait on it
    std::size_t block_size = line_reader_block;
    std::vector<std::unique_ptr<block>> free_blocks;  // room reserved for every block
    std::deque<std::unique_ptr<block>> to_match;
    std::map<std::uint64_t, std::unique_ptr<block>> matched;
    // Blocks grown for long lines that the reader has handed on and that are not yet back in
    // the pool. The reader starts a block only while at most one is out, so that at most two
    // grown blocks exist at a time: one being counted, one being read.
    unsigned grown_out = 0;
    line_block spare;  // the largest line buffer of a grown block since the reader's last visit
    std::uint64_t blocks_read = 0;
    bool reading_done = false;
    bool may_read = false;  // every thread has been started; the reader may begin
    unsigned counters = 1;  // settled before the reader begins
    bool stopping = false;
    std::exception_ptr failure;  // the first failure of any thread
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

// Ends the count for every thread with `failure`, the first one to arrive.
void stop_with(pipeline& p, std::exception_ptr failure) noexcept {
    {
        std::lock_guard guard(p.lock);
        if (!p.failure) p.failure = failure;
        p.stopping = true;
    }
    p.block_freed.notify_all();
    p.block_read.notify_all();
    p.block_matched.notify_all();
}

// Runs one thread's share of the count. Nothing leaves a thread: its failure, whatever it
// is (a read error, memory that ran out), stops the count and waits for count_day.
template <class Work>
void or_stop(pipeline& p, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        stop_with(p, std::current_exception());
    }
}

// Frees what `buffer` holds (assigning an empty one would keep its capacity).
template <class Buffer>
void release(Buffer& buffer) noexcept {
    Buffer().swap(buffer);
}

// A block that grew for a long line gives its memory back before it is used again. Its
// line buffer is handed out, for the reader to grow another block into.
line_block give_back_growth(block& b, std::size_t block_size) noexcept {
    if (!grew(b.lines, block_size)) return {};
    release(b.pairs);
    release(b.keys);
    release(b.index);
    return std::exchange(b.lines, line_block{});
}

void read_blocks(pipeline& p, const read_fn& read) {
    block_reader reader{read, p.block_size};
    for (;;) {
        std::unique_ptr<block> b;
        line_block spare;
        {
            std::unique_lock guard(p.lock);
            p.block_freed.wait(guard, [&] {
                return p.stopping || (p.may_read && !p.free_blocks.empty() && p.grown_out <= 1);
            });
            if (p.stopping) return;
            b = std::move(p.free_blocks.back());
            p.free_blocks.pop_back();
            spare = std::exchange(p.spare, line_block{});
        }
        if (spare.capacity > reader.spare.capacity) std::swap(spare, reader.spare);
        spare = line_block{};  // frees the smaller one
        const bool more = read_block(reader, b->lines);
        std::unique_lock guard(p.lock);
        if (!more) {
            p.reading_done = true;
            p.free_blocks.push_back(std::move(b));
            guard.unlock();
            p.block_read.notify_all();
            p.block_matched.notify_all();  // every counting thread waits for the end
            return;
        }
        b->number = p.blocks_read++;
        p.grown_out += grew(b->lines, p.block_size);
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
        match_block(*b, date, key);
        std::unique_lock guard(p.lock);
        const std::uint64_t number = b->number;
        b->counters_left = p.counters;
        p.matched.emplace(number, std::move(b));
        guard.unlock();
        p.block_matched.notify_all();
    }
}

// The next block in file order, or nothing at the end of the input or when the count stops.
const block* next_matched(pipeline& p, std::uint64_t number) {
    std::unique_lock guard(p.lock);
    p.block_matched.wait(guard, [&] {
        return p.stopping || p.matched.contains(number) ||
               (p.reading_done && number == p.blocks_read);
    });
    const auto it = p.matched.find(number);
    return p.stopping || it == p.matched.end() ? nullptr : it->second.get();
}

// A counting thread is done with block `number`; the last one hands it back to the reader.
void release_block(pipeline& p, std::uint64_t number) {
    std::unique_ptr<block> b;
    {
        std::lock_guard guard(p.lock);
        const auto it = p.matched.find(number);
        if (--it->second->counters_left > 0) return;
        b = std::move(it->second);
        p.matched.erase(it);
    }
    const bool grown = grew(b->lines, p.block_size);
    line_block spare = give_back_growth(*b, p.block_size);  // outside the lock: it may free a lot
    {
        std::lock_guard guard(p.lock);
        p.grown_out -= grown;
        if (spare.capacity > p.spare.capacity) std::swap(spare, p.spare);
        p.free_blocks.push_back(std::move(b));
    }
    p.block_freed.notify_one();
}  // the smaller spare is freed here, outside the lock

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

// The threads of one count, stopped and joined on every way out of count_day.
struct thread_crew {
    pipeline& p;
    // Each started thread's task, in place until the thread is joined: room for all of them
    // is reserved before the first starts.
    std::vector<std::function<void()>> tasks;
    std::vector<worker_thread> threads;  // threads[i] runs tasks[i]

    thread_crew(pipeline& pipeline, std::size_t most) : p(pipeline) {
        tasks.reserve(most);
        threads.reserve(most);
    }
    thread_crew(const thread_crew&) = delete;
    thread_crew& operator=(const thread_crew&) = delete;

    // Starts `work` on a thread of its own, under or_stop; false when the system cannot start
    // one more thread.
    template <class Work>
    bool start(Work work) noexcept {
        if (tasks.size() == tasks.capacity()) return false;
        try {
            tasks.emplace_back([this, work] { or_stop(p, work); });
        } catch (...) {
            return false;  // no memory for the task
        }
        threads.emplace_back();
        if (start_worker(threads.back(), tasks.back())) return true;
        threads.pop_back();
        tasks.pop_back();
        return false;
    }

    void join() noexcept {
        for (worker_thread& t : threads) join_worker(t);
    }

    ~thread_crew() {
        stop_with(p, nullptr);
        join();
    }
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

// Starts the threads of a count that `parts` has room for, as many as the system allows:
// the reader and one matcher, which the count cannot do without, then the other counting
// threads, then the other matchers. The reader waits until told to begin. Returns the
// number of counting threads, the calling thread's among them, or 0 when the reader or the
// first matcher could not be started.
unsigned start_crew(thread_crew& crew, const read_fn& read, std::string_view date,
                    const day_count_config& config, std::vector<table_part>& parts) {
    pipeline& p = crew.p;
    const hash_key& key = config.key;
    const auto matcher = [&p, date, &key] { match_blocks(p, date, key); };
    if (!crew.start([&p, &read] { read_blocks(p, read); }) || !crew.start(matcher)) return 0;
    unsigned counters = 1;  // this thread counts part 0
    while (counters < parts.size() &&
           crew.start([&p, part = &parts[counters], k = counters] { count_blocks(p, *part, k); })) {
        ++counters;
    }
    for (unsigned m = 1; m < config.matchers && crew.start(matcher); ++m) {
    }
    return counters;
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
    p.block_size = std::max<std::size_t>(config.block_size, 1);
    std::vector<table_part> parts(std::max(config.counters, 1u));
    for (table_part& part : parts) part.table.key = config.key;
    const std::size_t blocks = config.matchers + parts.size() + 2;
    p.free_blocks.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) p.free_blocks.push_back(std::make_unique<block>());
    unsigned counters = 0;
    {
        thread_crew crew(p, config.matchers + parts.size());
        counters = start_crew(crew, read, date, config, parts);
        if (counters > 0) {
            parts.resize(counters);
            {
                std::lock_guard guard(p.lock);
                p.counters = counters;
                p.may_read = true;
            }
            p.block_freed.notify_all();
            or_stop(p, [&] { count_blocks(p, parts[0], 0); });
            crew.join();  // each thread ends at the end of the input, or when the count stops
        }
    }  // else the threads that started are stopped here, before anything was read
    if (counters == 0) return count_in_turn(read, date, config);
    if (p.failure) std::rethrow_exception(p.failure);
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
