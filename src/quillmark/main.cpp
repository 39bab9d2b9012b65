// Process entry: sets how the process takes memory, runs the job, and turns a failure into
// the report on standard error and exit status 1.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "quillmark/failure_report.h"
#include "quillmark/run.h"

namespace {

void report(const std::exception& failure) noexcept {
    try {
        const std::string text = quillmark::failure_report(failure);
        std::fputs(text.c_str(), stderr);
    } catch (...) {
        std::fputs("quillmark: out of memory\n", stderr);  // not even for the report
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One malloc arena for all threads. The count's threads allocate little, and every
    // further arena would hold 64 MiB of address space, which a limit on it (ulimit -v,
    // systemd's LimitAS=) would pay for each CPU.
    ::mallopt(M_ARENA_MAX, 1);
    try {
        quillmark::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        report(failure);
        return 1;
    } catch (...) {
        std::fputs("quillmark: an unknown failure\n", stderr);
        return 1;
    }
    return 0;
}
