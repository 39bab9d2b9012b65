// UTF-8 checking and decoding: which byte sequences are well formed, how each maximal invalid
// subsequence becomes one U+FFFD, and that line breaks always survive.
#include "quillmark/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmark {
namespace {

// These are the UTF-8 bytes of U+FFFD, written as a macro so they join adjacent string literals.
#define FFFD "\xEF\xBF\xBD"

struct utf8_case {
    const char* what;
    std::string input;
    // The test derives validity from whether this equals the input.
    std::string decoded;  // equal to input when the input is valid
};

// The s suffix keeps embedded NUL bytes, so "a\0b"s has three bytes instead of stopping at the
// NUL.
std::vector<utf8_case> cases() {
    using namespace std::string_literals;
    // Each maximal invalid subsequence becomes one U+FFFD. C0, C1 and F5 to FF can never start a
    // sequence, so each is replaced alone. E0 80 fails at the second byte, so E0, 80 and AF give
    // three. E2 82 is a valid start cut off by "a", so the two bytes give one. In Unicode's
    // example, F1 80 80, E1 80 and C2 each give one, and 80 BF give two. Invalid bytes sit at
    // offsets 15, 18, 20 and 40, around 16-byte block edges.
    return {
        {"empty", "", ""},
        {"ASCII with controls", "a\tb\r\n\x7f"s, "a\tb\r\n\x7f"s},
        {"NUL byte", "a\0b"s, "a\0b"s},
        {"two-byte smallest and largest", "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        {"three-byte boundaries", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
         "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"four-byte boundaries", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"long ASCII run around a character", std::string(37, 'x') + "\xC3\xA9" + "yz",
         std::string(37, 'x') + "\xC3\xA9" + "yz"},
        {"lone continuation bytes", "a\x80\xBF" "b", "a" FFFD FFFD "b"},
        {"overlong two-byte leads", "\xC0\xAF\xC1\xBF", FFFD FFFD FFFD FFFD},
        {"overlong three-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
        {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
        {"surrogate half", "\xED\xA0\x80", FFFD FFFD FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        {"bytes that never occur", "\xF5\xF8\xFE\xFF", FFFD FFFD FFFD FFFD},
        {"truncated three-byte is one subpart", "\xE2\x82" "a", FFFD "a"},
        {"truncated four-byte is one subpart", "\xF0\x9F\x98" "a", FFFD "a"},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok" FFFD},
        {"lead then ASCII keeps the ASCII", "\xC3" "A\xE2" "B", FFFD "A" FFFD "B"},
        {"line feed after a cut sequence", "\xE2\x82\n\xC3\r", FFFD "\n" FFFD "\r"},
        {"lead then another lead", "\xC3\xC3\xA9", FFFD "\xC3\xA9"},
        {"Unicode's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        {"invalid after a long valid prefix", std::string(20, 'p') + "\xFF" + std::string(9, 'q'),
         std::string(20, 'p') + FFFD + std::string(9, 'q')},
        {"invalid last byte of a 16-byte block", std::string(15, 'a') + "\x80",
         std::string(15, 'a') + FFFD},
        {"cut sequence after long ASCII", std::string(40, 'b') + "\xC3",
         std::string(40, 'b') + FFFD},
        {"invalid inside the second block", std::string(18, 'c') + "\xC0" + std::string(30, 'd'),
         std::string(18, 'c') + FFFD + std::string(30, 'd')},
    };
}

TEST(Utf8, DecodesEachCase) {
    for (const utf8_case& c : cases()) {
        SCOPED_TRACE(c.what);
        // The input counts as valid exactly when decoding leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded);
        EXPECT_EQ(decode_utf8(c.input), c.decoded);
        EXPECT_TRUE(is_valid_utf8(c.decoded));
    }
}

// Valid input comes back as a view of the input's own bytes, and scratch is left untouched.
TEST(Utf8, ValidTextIsReturnedWithoutCopy) {
    const std::string text = "Feb 22 caf\xC3\xA9 \xF0\x9F\x98\x80";
    std::string scratch;
    const std::string_view out = decode_utf8(text, scratch);
    EXPECT_EQ(out.data(), text.data());
    EXPECT_EQ(out.size(), text.size());
    EXPECT_TRUE(scratch.empty());
}

TEST(Utf8, InvalidTextIsWrittenToScratch) {
    const std::string text = "a\xFF" "b";
    // Scratch starts with old text, yet the result equals only the decoded line and points at
    // scratch's first byte, so the old content is not kept ahead of it.
    std::string scratch = "left over from the previous line";
    const std::string_view out = decode_utf8(text, scratch);
    EXPECT_EQ(out, "a" FFFD "b");
    EXPECT_EQ(out.data(), scratch.data());
}

}  // namespace
}  // namespace quillmark
