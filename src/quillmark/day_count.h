// Counting one day's entries of a log file into the count table.
#pragma once

#include <cstddef>
#include <string_view>

#include "quillmark/count_table.h"
#include "quillmark/keyed_hash.h"
#include "quillmark/line_reader.h"

namespace quillmark {

// How a day count spreads its work over threads, and the table's hash key.
struct day_count_config {
    std::size_t block_size = line_reader_block;  // bytes asked of each read (at least 1)
    // Threads that match lines while another reads. With none, the calling thread reads,
    // matches and counts by itself and no thread is started.
    unsigned matchers = 0;
    // Shares of the pairs, each counted by a thread of its own, the calling thread's among
    // them (at least 1; 1 when there are no matchers).
    unsigned counters = 1;
    hash_key key = random_hash_key();
};

// The CPUs that this process may run on (its affinity mask, which taskset, cpusets and
// systemd's AllowedCPUs= narrow), at least 1.
unsigned allowed_cpus();

// The threads for a run on `cpus` CPUs: on one CPU, none besides the calling thread.
day_count_config day_count_config_for(unsigned cpus);

// Reads the input to its end once and counts every entry whose date is exactly `date`. The
// table comes out exactly as if every line were matched and counted in turn, in input
// order, whatever the configuration. A thread that cannot be started leaves the work to
// fewer threads, down to the calling thread alone. Throws what reading throws
// (std::system_error), what counting throws (std::overflow_error) and std::bad_alloc when
// memory runs out, in whichever thread; every thread is stopped and joined first.
results count_day(const read_fn& read, std::string_view date, const day_count_config& config);

// count_day over the file open at `fd`, with the threads for the CPUs this process may use.
results count_day(int fd, std::string_view date);

}  // namespace quillmark
