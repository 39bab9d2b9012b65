// The log pattern's source text and the PCRE2 matcher that runs it: the reference that the
// hand-written scanner in log_entry.cpp is held to.
#include "quillmark/log_entry.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillmark {

const std::string_view haproxy_log_regex =
    R"x((?x)  # allow embedded whitespace and comments)x" "\n"
    R"x(    # First timestamp and source (unused))x" "\n"
    R"x(    (?<timestamp>\w\w\w\s+\d+\s\d\d:\d\d:\d\d)\s[^:]*:(?<client>[\s\.\d]+:\d+)\s)x" "\n"
    "\n"
    R"x(    # Second timestamp (date is used to filter later))x" "\n"
    R"x(    \[(?<date>[/\w]+):(?<time>[\.:\d]+)\]\s[\S]+\s)x" "\n"
    "\n"
    R"x(    # Url (here we filter out spam with no host header))x" "\n"
    R"x(    (?<url>[\._\w-]+/(?!\<NOSRV>)[\._\w-]+)\s)x" "\n"
    "\n"
    R"x(    # connection stats (unused))x" "\n"
    R"x(    [\d-]+/[\d-]+/[\d-]+/[\d-]+/[\d-]+\s)x" "\n"
    "\n"
    R"x(    # HTTP status code)x" "\n"
    R"x(    (?<statuscode>[\d-]+)\s)x" "\n"
    "\n"
    R"x(    # Various other stats and HTTP method (unused))x" "\n"
    R"x(    \d+\s\S+\s\S+\s\S+\s\d+/\d+/\d+/\d+/\d+\s\d+/\d+\s\"[A-Z]+\s)x" "\n"
    "\n"
    R"x(    # Backend)x" "\n"
    R"x(    (?<backend>[^\s\?]+)\S*\s)x";

// ---------------------------------------------------------------------------------------------
// PCRE2 reference matcher
// ---------------------------------------------------------------------------------------------
namespace {

struct code_deleter {
    void operator()(pcre2_code_8* code) const noexcept { pcre2_code_free_8(code); }
};
struct match_data_deleter {
    void operator()(pcre2_match_data_8* data) const noexcept { pcre2_match_data_free_8(data); }
};
struct jit_stack_deleter {
    void operator()(pcre2_jit_stack_8* stack) const noexcept { pcre2_jit_stack_free_8(stack); }
};
struct match_context_deleter {
    void operator()(pcre2_match_context_8* ctx) const noexcept { pcre2_match_context_free_8(ctx); }
};
struct compile_context_deleter {
    void operator()(pcre2_compile_context_8* ctx) const noexcept {
        pcre2_compile_context_free_8(ctx);
    }
};

std::string pcre2_message(int code) {
    std::array<PCRE2_UCHAR8, 256> buffer{};
    if (pcre2_get_error_message_8(code, buffer.data(), buffer.size()) < 0) {
        return "PCRE2 error " + std::to_string(code);
    }
    return reinterpret_cast<const char*>(buffer.data());
}

// Byte mode, no UTF: a byte >= 0x80 is neither space nor word character, as the decoded
// character would be. The built-in "C" tables keep \w, \d and \s ASCII-only.
std::unique_ptr<pcre2_code_8, code_deleter> compile_log_pattern() {
    std::unique_ptr<pcre2_compile_context_8, compile_context_deleter> ctx(
        pcre2_compile_context_create_8(nullptr));
    if (!ctx) throw std::bad_alloc();
    // Comments in the pattern end at a line feed, whatever PCRE2's build-time default is.
    pcre2_set_newline_8(ctx.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code_8, code_deleter> code(pcre2_compile_8(
        reinterpret_cast<PCRE2_SPTR8>(haproxy_log_regex.data()), haproxy_log_regex.size(), 0,
        &error, &offset, ctx.get()));
    if (!code) {
        throw std::logic_error("log pattern does not compile at offset " +
                               std::to_string(offset) + ": " + pcre2_message(error));
    }
    // Without JIT support PCRE2 still matches, only slower; nothing to report.
    (void)pcre2_jit_compile_8(code.get(), PCRE2_JIT_COMPLETE);
    return code;
}

const pcre2_code_8& log_pattern() {
    static const std::unique_ptr<pcre2_code_8, code_deleter> code = compile_log_pattern();
    return *code;
}

// Per-thread match state. The pattern has no nested repeats, so the JIT needs little stack;
// the generous size only keeps the interpreter fall-back a rare event.
struct match_state {
    std::unique_ptr<pcre2_match_data_8, match_data_deleter> data;
    std::unique_ptr<pcre2_jit_stack_8, jit_stack_deleter> stack;
    std::unique_ptr<pcre2_match_context_8, match_context_deleter> context;
};

match_state make_match_state(const pcre2_code_8& code) {
    match_state state;
    state.data.reset(pcre2_match_data_create_from_pattern_8(&code, nullptr));
    state.context.reset(pcre2_match_context_create_8(nullptr));
    state.stack.reset(pcre2_jit_stack_create_8(64 * 1024, 8 * 1024 * 1024, nullptr));
    if (!state.data || !state.context || !state.stack) throw std::bad_alloc();
    pcre2_jit_stack_assign_8(state.context.get(), nullptr, state.stack.get());
    return state;
}

// Number of groups on success, PCRE2_ERROR_NOMATCH, or throws on any other PCRE2 failure.
int run_pattern(std::string_view line, match_state& state) {
    const pcre2_code_8& code = log_pattern();
    const auto subject = reinterpret_cast<PCRE2_SPTR8>(line.data());
    int rc = pcre2_match_8(&code, subject, line.size(), 0, 0, state.data.get(),
                           state.context.get());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match_8(&code, subject, line.size(), 0, PCRE2_NO_JIT, state.data.get(),
                           state.context.get());
    }
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        throw std::runtime_error("log pattern match failed: " + pcre2_message(rc));
    }
    return rc;
}

}  // namespace

std::optional<log_entry> parse_logline_regex(std::string_view logline) {
    thread_local match_state state = make_match_state(log_pattern());
    if (run_pattern(logline, state) == PCRE2_ERROR_NOMATCH) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer_8(state.data.get());
    auto group = [&](int i) {
        return logline.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    };
    return log_entry{group(1), group(2), group(3), group(4), group(5), group(6), group(7)};
}

}  // namespace quillmark
