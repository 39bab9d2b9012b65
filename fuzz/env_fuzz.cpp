// Fuzzes the search in `env`'s output against the regular expression it stands for. The
// input is a variable name, a NUL byte and the output; without a NUL the name is LOGDIR.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quillmark/env.h"

namespace {

bool is_plain(std::string_view name) {
    for (char c : name) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_';
        if (!word) return false;
    }
    return true;
}

// A plain name goes into the pattern unchanged; any other is taken literally, byte by byte.
std::string pattern_name(std::string_view name) {
    if (is_plain(name)) return std::string(name);
    std::string escaped;
    for (char c : name) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x{%02x}", static_cast<unsigned char>(c));
        escaped += hex;
    }
    return escaped;
}

std::optional<std::string> regex_env_value(std::string_view output, std::string_view name) {
    const std::string pattern = "(^|\n)" + pattern_name(name) + "=" + "([^=\n]*)\n";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                     pattern.size(), 0, &error, &offset, nullptr);
    if (code == nullptr) std::abort();
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(output.data()), output.size(),
                               0, 0, match, nullptr);
    std::optional<std::string> value;
    if (rc >= 3) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
        value = std::string(output.substr(ov[4], ov[5] - ov[4]));
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        std::abort();
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view name = nul == std::string_view::npos ? "LOGDIR" : input.substr(0, nul);
    const std::string_view output =
        nul == std::string_view::npos ? input : input.substr(nul + 1);
    if (quillmark::find_env_value(output, name) != regex_env_value(output, name)) std::abort();
    return 0;
}
