// Process entry: runs the job and turns a failure into the report on standard error and
// exit status 1.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "quillmark/failure_report.h"
#include "quillmark/run.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        quillmark::run(args);
    } catch (const std::exception& failure) {
        const std::string report = quillmark::failure_report(failure);
        std::fputs(report.c_str(), stderr);
        return 1;
    } catch (...) {
        std::fputs("quillmark: an unknown failure\n", stderr);
        return 1;
    }
    return 0;
}
