// UTF-8 checking and decoding with replacement, so that every log line reaches the matcher as
// well-formed text and a broken byte never hides a line break.
#include "quillmark/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace quillmark {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `at`, or 0 when none starts there; then
// `prefix` is the length of the maximal subpart (lead byte plus the continuation bytes that
// could still have led to a well-formed sequence), at least 1.
struct sequence {
    std::size_t length;
    std::size_t prefix;
};

// Allowed range of the second byte for a lead byte, per the table of well-formed sequences:
// it excludes overlongs (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
struct lead_info {
    std::size_t length;  // 0: not a lead byte
    unsigned char second_low;
    unsigned char second_high;
};

constexpr lead_info info_of(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead < 0xC2) return {0, 0, 0};
    if (lead < 0xE0) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead < 0xF0) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead < 0xF4) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

sequence sequence_at(std::string_view text, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const lead_info info = info_of(b[at]);
    if (info.length == 0) return {0, 1};
    if (info.length == 1) return {1, 1};
    std::size_t i = at + 1;
    if (i >= text.size() || b[i] < info.second_low || b[i] > info.second_high) return {0, 1};
    ++i;
    while (i < at + info.length) {
        if (i >= text.size() || b[i] < 0x80 || b[i] > 0xBF) return {0, i - at};
        ++i;
    }
    return {info.length, info.length};
}

// Whether the 16 bytes at `p` are all ASCII: no byte has its high bit set.
bool ascii_block(const char* p) {
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
}

// Length of the longest well-formed prefix of `text`. Log text is nearly all ASCII, so it is
// checked 16 bytes at a time; the last bytes of a text through its last 16, so that a line's
// tail does not fall back to one byte at a time.
std::size_t valid_prefix(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 16) {
            if (ascii_block(p + i)) {
                i += 16;
                continue;
            }
        } else if (n >= 16 && ascii_block(p + n - 16)) {
            return n;
        }
        const sequence s = sequence_at(text, i);
        if (s.length == 0) return i;
        i += s.length;
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    return valid_prefix(text) == text.size();
}

std::string_view decode_utf8(std::string_view text, std::string& scratch) {
    std::size_t i = valid_prefix(text);
    if (i == text.size()) return text;
    scratch.assign(text.substr(0, i));
    while (i < text.size()) {
        const std::size_t good = valid_prefix(text.substr(i));
        scratch.append(text.substr(i, good));
        i += good;
        if (i == text.size()) break;
        scratch.append(k_replacement);
        i += sequence_at(text, i).prefix;
    }
    return scratch;
}

std::string decode_utf8(std::string_view text) {
    std::string scratch;
    return std::string(decode_utf8(text, scratch));
}

}  // namespace quillmark
