// The failure report carries every nested cause, each on its own line.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "quillmark/failure_report.h"

using namespace quillmark;

namespace {

// Returns the report for whatever std::exception escapes `thrower`. The "no failure" result makes
// a lambda that throws nothing fail the expectation instead of passing silently.
std::string report_of(auto&& thrower) {
    try {
        thrower();
    } catch (const std::exception& e) {
        return failure_report(e);
    }
    return "no failure";
}

}  // namespace

// Three levels of std::throw_with_nested. The outermost message comes first after "quillmark: ",
// then each cause in turn on its own "  caused by: " line, with the innermost last and every line
// ending in "\n".
TEST(FailureReport, CarriesEveryCause) {
    const auto report = report_of([] {
        try {
            try {
                throw std::runtime_error("No such file or directory");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("cannot open \"x\""));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("cannot make the report"));
        }
    });
    EXPECT_EQ(report,
              "quillmark: cannot make the report\n"
              "  caused by: cannot open \"x\"\n"
              "  caused by: No such file or directory\n");
}

// The newline, carriage return and escape byte come out as the written escapes \n, \r and \x1b, so
// one cause always stays one line.
TEST(FailureReport, ControlCharactersStayOnTheLine) {
    const auto report = report_of([] { throw std::runtime_error("a\nb\rc\x1b[31m"); });
    EXPECT_EQ(report, "quillmark: a\\nb\\rc\\x1b[31m\n");
}

// A std::bad_alloc reads "out of memory" both as a nested cause and as the only exception.
TEST(FailureReport, MemoryThatRanOutIsSaidInWords) {
    const auto cause = report_of([] {
        try {
            throw std::bad_alloc();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("cannot summarise log file \"x\""));
        }
    });
    EXPECT_EQ(cause, "quillmark: cannot summarise log file \"x\"\n  caused by: out of memory\n");
    EXPECT_EQ(report_of([] { throw std::bad_alloc(); }), "quillmark: out of memory\n");
}
