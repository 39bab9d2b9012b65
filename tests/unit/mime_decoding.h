// Reading composed messages back for the tests: header split and unfolding, RFC 2047 encoded
// words and quoted-printable. Written independently of the composer, from the RFCs.
#pragma once

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark::testing {

// A message split by parse_message. Headers keep their order and duplicates.
struct parsed_message {
    std::vector<std::pair<std::string, std::string>> headers;  // name, unfolded value
    std::string body;                                          // after the empty line
};

// Splits a CRLF message into unfolded headers and body. Throws on a header line without ":".
inline parsed_message parse_message(std::string_view text) {
    parsed_message parsed;
    // The first empty line ends the headers. A message without one is refused with an exception.
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) throw std::runtime_error("no end of headers");
    // The head keeps its last CRLF, so every header line, the last included, is found by
    // find("\r\n").
    std::string_view head = text.substr(0, end + 2);
    parsed.body = std::string(text.substr(end + 4));
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        // A line starting with a blank or tab continues the previous header. Only the CRLF is
        // removed; the leading whitespace stays in the value.
        if (line.front() == ' ' || line.front() == '\t') {
            if (parsed.headers.empty()) throw std::runtime_error("continuation first");
            parsed.headers.back().second += std::string(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw std::runtime_error("bad header line");
        std::string_view value = line.substr(colon + 1);
        // Only one blank after the colon is dropped; any further blanks stay in the value.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return parsed;
}

inline std::optional<std::string> header(const parsed_message& message, std::string_view name) {
    for (const auto& [key, value] : message.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("bad hex digit");
}

// Every digit adds 6 bits, and a byte is emitted once 8 bits are pending, so four digits yield
// three bytes. Reading stops at the first '=', and a byte outside the alphabet throws.
inline std::string decode_base64(std::string_view text) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t v = digits.find(c);
        if (v == std::string::npos) throw std::runtime_error("bad base64");
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// One "=?charset?B|Q?text?=" word, decoded; nothing when `word` is not an encoded word.
inline std::optional<std::string> decode_encoded_word(std::string_view word) {
    // Eight characters is the shortest possible word: "=?", a one-character charset, "?", the
    // encoding letter, "?", empty text and "?=".
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") {
        return std::nullopt;
    }
    const std::string_view inner = word.substr(2, word.size() - 4);
    const std::size_t q1 = inner.find('?');
    // q1 ends the charset. The encoding must be a single character followed by '?'.
    if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') {
        return std::nullopt;
    }
    // The encoding letter is compared without regard to case, so 'b' and 'q' are accepted.
    const char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(inner[q1 + 1])));
    const std::string_view text = inner.substr(q1 + 3);
    if (encoding == 'B') return decode_base64(text);
    if (encoding != 'Q') return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=' && i + 2 < text.size()) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A header value with its encoded words decoded; blanks between two encoded words vanish.
inline std::string decode_header_words(std::string_view value) {
    std::string out;
    bool previous_encoded = false;
    std::string pending_blanks;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] == ' ' || value[i] == '\t') {
            pending_blanks += value[i++];
            continue;
        }
        std::size_t end = value.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view token = value.substr(i, end - i);
        const std::optional<std::string> decoded = decode_encoded_word(token);
        if (!(decoded && previous_encoded)) out += pending_blanks;
        out += decoded ? *decoded : std::string(token);
        pending_blanks.clear();
        previous_encoded = decoded.has_value();
        i = end;
    }
    return out + pending_blanks;
}

// A quoted-printable body decoded; CRLF line breaks become LF.
inline std::string decode_quoted_printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 3) == "=\r\n") {
            i += 2;
        } else if (text[i] == '=') {
            if (i + 2 >= text.size()) throw std::runtime_error("cut =XX");
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (text.substr(i, 2) == "\r\n") {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace quillmark::testing
