// libFuzzer target: the hand-written log line scanner must agree with the PCRE2 reference on
// every input, both on the raw bytes and on the text after UTF-8 decoding, down to the place of
// each field.
#include "quillmark/log_entry.h"
#include "quillmark/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool same_place(std::string_view line, std::string_view a, std::string_view b) {
    return a.data() - line.data() == b.data() - line.data() && a.size() == b.size();
}

bool agree(std::string_view line, const std::optional<quillmark::log_entry>& a,
           const std::optional<quillmark::log_entry>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return same_place(line, a->timestamp, b->timestamp) &&
           same_place(line, a->client, b->client) && same_place(line, a->date, b->date) &&
           same_place(line, a->time, b->time) && same_place(line, a->url, b->url) &&
           same_place(line, a->statuscode, b->statuscode) &&
           same_place(line, a->backend, b->backend);
}

void check(std::string_view line) {
    const auto fast = quillmark::parse_logline(line);
    const auto reference = quillmark::parse_logline_regex(line);
    if (!agree(line, fast, reference)) {
        std::fprintf(stderr, "scanner %s, regex %s\n", fast ? "matched" : "absent",
                     reference ? "matched" : "absent");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    check(line);
    std::string scratch;
    const std::string_view decoded = quillmark::decode_utf8(line, scratch);
    if (decoded.data() != line.data()) check(decoded);
    return 0;
}
