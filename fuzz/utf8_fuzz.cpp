// libFuzzer target: UTF-8 decoding gives well-formed text, leaves valid input alone, keeps every
// ASCII byte (line breaks above all) in order, and groups invalid bytes exactly as an
// independent, arithmetic formulation of "maximal subpart" does.
#include "quillmark/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::size_t declared_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    return 0;
}

// True when the `k` bytes at `p` start some well-formed sequence of `length` bytes: the code
// points they can still become form a range, which must meet the range that `length` encodes.
bool extendable(const unsigned char* p, std::size_t k, std::size_t length) {
    static const unsigned lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    unsigned lo = p[0] & lead_bits[length];
    unsigned hi = lo;
    for (std::size_t i = 1; i < length; ++i) {
        if (i < k && (p[i] & 0xC0) != 0x80) return false;
        lo = (lo << 6) | (i < k ? (p[i] & 0x3Fu) : 0u);
        hi = (hi << 6) | (i < k ? (p[i] & 0x3Fu) : 0x3Fu);
    }
    static const unsigned min_of[] = {0, 0, 0x80, 0x800, 0x10000};
    static const unsigned max_of[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
    if (hi < min_of[length] || lo > max_of[length]) return false;
    const bool only_surrogates = lo >= 0xD800 && hi <= 0xDFFF;
    return !only_surrogates;
}

std::string reference_decode(std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = declared_length(b[i]);
        if (length == 1) {
            out += text[i++];
            continue;
        }
        std::size_t k = 0;
        while (length > 0 && k < length && i + k < text.size() &&
               extendable(b + i, k + 1, length)) {
            ++k;
        }
        if (length > 1 && k == length) {
            out += text.substr(i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += k == 0 ? 1 : k;
        }
    }
    return out;
}

std::string ascii_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string scratch;
    const std::string_view decoded = quillmark::decode_utf8(text, scratch);
    const bool valid = quillmark::is_valid_utf8(text);
    if (!quillmark::is_valid_utf8(decoded)) std::abort();
    if (valid && (decoded.data() != text.data() || decoded.size() != text.size())) std::abort();
    if (!valid && decoded == text) std::abort();
    if (ascii_of(decoded) != ascii_of(text)) std::abort();  // every "\n" and "\r" included
    if (decoded != reference_decode(text)) std::abort();
    return 0;
}
