// The failure report: the failure's message and the message of each cause nested in it.
#include "quillmark/failure_report.h"

#include <cstdio>
#include <new>
#include <string_view>

namespace quillmark {
namespace {

std::string escaped(std::string_view message) {
    std::string text;
    for (const char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            text += hex;
        }
    }
    return text;
}

// What a failure says. Running out of memory is said in words: std::bad_alloc's own text
// names only its type.
std::string message_of(const std::exception& failure) {
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return "out of memory";
    return escaped(failure.what());
}

void append_causes(const std::exception& failure, std::string& report) {
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        report += "  caused by: " + message_of(cause) + "\n";
        append_causes(cause, report);
    } catch (...) {
        report += "  caused by: an unknown failure\n";
    }
}

}  // namespace

std::string failure_report(const std::exception& failure) {
    std::string report = "quillmark: " + message_of(failure) + "\n";
    append_causes(failure, report);
    return report;
}

}  // namespace quillmark
