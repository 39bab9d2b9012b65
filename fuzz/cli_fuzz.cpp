// Fuzzes the option parser with argument lists (the input split at NUL bytes): it never
// crashes and its result keeps its promises whatever the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/cli.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Empty pieces are kept: "a\0\0b" gives "a", "", "b", and an empty input gives one empty argument.
// When no NUL is left, substr clamps the oversized length to the end of the input.
std::vector<std::string> split_at_nul(std::string_view input) {
    std::vector<std::string> args;
    for (std::size_t start = 0;;) {
        const std::size_t nul = input.find('\0', start);
        args.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) return args;
        start = nul + 1;
    }
}

bool any_contains(const std::vector<std::string>& args, std::string_view part) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& a) { return a.find(part) != std::string::npos; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args =
        split_at_nul({reinterpret_cast<const char*>(data), size});
    const quillmark::parse_result result = quillmark::parse_opts(args, quillmark::cli_options);

    // The summary depends only on the option table, so it is built once per process and every
    // result must carry exactly that text.
    static const std::string summary = quillmark::help_summary(quillmark::cli_options);
    check(result.summary == summary);
    // An error list and an email list are either absent or non-empty.
    check(!result.errors || !result.errors->empty());
    check(!result.opts.email || !result.opts.email->empty());
    if (result.errors) {
        for (const std::string& error : *result.errors) {
            check(error.starts_with("Unknown option: \"") ||
                  error.starts_with("Missing required argument for \"") ||
                  error.starts_with("Error while parsing option \""));
        }
    }
    // Defaults hold unless the option could have been named.
    if (!any_contains(args, "p")) check(result.opts.port == 25);
    // The letters are searched anywhere in any argument because the option can come as "-H",
    // inside a group such as "-nH", or as "--host".
    if (!any_contains(args, "H") && !any_contains(args, "host")) {
        check(result.opts.host == "localhost");
    }
    // Without a single option-like argument everything is positional.
    const bool all_plain = std::none_of(args.begin(), args.end(), [](const std::string& a) {
        // This mirrors the parser's short-group test, and "--" and long options also pass it. If
        // no argument passes, nothing is an option: there are no errors, the options keep their
        // defaults, and the arguments come back unchanged.
        return a.size() >= 2 && a[0] == '-' && a[1] != '\n' && a[1] != '\r';
    });
    if (all_plain) {
        check(!result.errors && result.arguments == args && result.opts == quillmark::options{});
    }
    // Each argument yields at most one positional argument, and values taken from following
    // arguments reduce the count further.
    check(result.arguments.size() <= args.size());
    return 0;
}
