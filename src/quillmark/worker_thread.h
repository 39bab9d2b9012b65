// Threads for the day count, with small stacks and started without exceptions: the count's
// threads need little stack, and every thread's stack counts against a limit on the
// process's address space (ulimit -v, systemd's LimitAS=).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quillmark {

// The most stack a worker thread gets. It gets less when the stack limit (ulimit -s), which
// sets the system's default for threads, is smaller.
inline constexpr std::size_t worker_stack_max = std::size_t{256} << 10;

struct worker_thread {
    pthread_t id{};
    bool running = false;  // started and not yet joined
};

// Starts `task` on a new thread. `task` must not throw and must stay in place until the
// thread is joined. Returns false when the system cannot start one more thread (a limit on
// processes or on memory).
bool start_worker(worker_thread& thread, std::function<void()>& task) noexcept;

// Waits for the thread to end; does nothing for a thread that is not running.
void join_worker(worker_thread& thread) noexcept;

}  // namespace quillmark
