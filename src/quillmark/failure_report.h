// The failure report written on standard error when a run fails.
#pragma once

#include <exception>
#include <string>

namespace quillmark {

// "quillmark: <message>" and one "  caused by: <message>" line per nested cause, each
// ending in "\n". Control characters in the messages are escaped so that every message
// stays on its line; memory that ran out (std::bad_alloc) reads "out of memory".
std::string failure_report(const std::exception& failure);

}  // namespace quillmark
