// Worker threads on pthreads, whose attributes set the stack size (std::thread's cannot).
#include "quillmark/worker_thread.h"

#include <algorithm>
#include <climits>

namespace quillmark {
namespace {

void* run_task(void* task) {
    (*static_cast<std::function<void()>*>(task))();
    return nullptr;
}

// The system's default stack for a new thread, at most worker_stack_max.
std::size_t worker_stack_size() {
    std::size_t size = worker_stack_max;
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) == 0) {
        std::size_t system = 0;
        if (::pthread_attr_getstacksize(&defaults, &system) == 0 && system > 0) {
            size = std::min(size, system);
        }
        ::pthread_attr_destroy(&defaults);
    }
    return std::max<std::size_t>(size, PTHREAD_STACK_MIN);
}

}  // namespace

bool start_worker(worker_thread& thread, std::function<void()>& task) noexcept {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    const bool started = ::pthread_attr_setstacksize(&attributes, worker_stack_size()) == 0 &&
                   ::pthread_create(&thread.id, &attributes, run_task, &task) == 0;
    ::pthread_attr_destroy(&attributes);
    thread.running = started;
    return started;
}

void join_worker(worker_thread& thread) noexcept {
    if (!thread.running) return;
    ::pthread_join(thread.id, nullptr);
    thread.running = false;
}

}  // namespace quillmark
