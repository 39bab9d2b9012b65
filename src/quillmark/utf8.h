// UTF-8 decoding with replacement: every malformed byte sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace quillmark {

// True when `text` is well-formed UTF-8 (pure ASCII included).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` decoded as UTF-8 and written back as UTF-8, each maximal invalid subsequence replaced
// by U+FFFD (EF BF BD). Never swallows an ASCII byte. Returns `text` itself when it is valid;
// otherwise writes the result into `scratch` and returns a view of it. `text` must not be a view
// into `scratch`.
std::string_view decode_utf8(std::string_view text, std::string& scratch);

// Owning form of decode_utf8.
std::string decode_utf8(std::string_view text);

}  // namespace quillmark
