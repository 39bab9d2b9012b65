// Reading a recipient text as exactly one mail address. The grammar is RFC 5322's mailbox
// without comments and obsolete forms, plus a bare local name ("root") for local MTAs; UTF-8 is
// allowed in the display name only (RFC 6532), never in the address that goes into the envelope.
#include "quillmark/mail_address.h"

#include <cstdio>

#include "quillmark/utf8.h"

namespace quillmark {
namespace {

// RFC 5321 limits a path, angle brackets included, to 256 octets.
constexpr std::size_t max_addr_spec_size = 254;

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool is_atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (const char special : std::string_view("!#$%&'*+-/=?^_`{|}~")) {
        if (c == special) return true;
    }
    return false;
}

// A word of a display name may also hold "." (as in "J. Smith") and UTF-8.
bool is_phrase_char(char c) { return is_atext(c) || c == '.' || is_non_ascii(c); }

struct cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    bool at(char c) const { return !at_end() && text[pos] == c; }
    void skip_blanks() {
        while (at(' ')) ++pos;
    }
};

// dot-atom-text: atext runs joined by single dots.
bool read_dot_atom(cursor& in) {
    const std::size_t start = in.pos;
    for (;;) {
        const std::size_t run = in.pos;
        while (!in.at_end() && is_atext(in.text[in.pos])) ++in.pos;
        if (in.pos == run) {
            in.pos = start;
            return false;
        }
        if (!in.at('.')) return true;
        ++in.pos;
    }
}

// A quoted-string; appends its meaning (quotes and backslashes removed) to `content`.
bool read_quoted_string(cursor& in, bool allow_utf8, std::string& content) {
    if (!in.at('"')) return false;
    ++in.pos;
    while (!in.at_end()) {
        const char c = in.text[in.pos++];
        if (c == '"') return true;
        if (is_non_ascii(c) && !allow_utf8) return false;
        if (c == '\\') {
            if (in.at_end() || is_non_ascii(in.text[in.pos])) return false;
            content += in.text[in.pos++];
        } else {
            content += c;
        }
    }
    return false;
}

// "[" dtext* "]", dtext being printable ASCII other than "[", "]" and "\".
bool read_domain_literal(cursor& in) {
    if (!in.at('[')) return false;
    ++in.pos;
    while (!in.at_end()) {
        const char c = in.text[in.pos++];
        if (c == ']') return true;
        if (c == '[' || c == '\\' || c == ' ' || is_non_ascii(c)) return false;
    }
    return false;
}

// local-part ["@" domain]; a local part without a domain must be a dot-atom.
bool read_addr_spec(cursor& in, std::string& addr_spec) {
    const std::size_t start = in.pos;
    std::string ignored;
    const bool quoted = in.at('"');
    if (quoted ? !read_quoted_string(in, false, ignored) : !read_dot_atom(in)) return false;
    if (in.at('@')) {
        ++in.pos;
        if (!read_dot_atom(in) && !read_domain_literal(in)) return false;
    } else if (quoted) {
        return false;
    }
    addr_spec = in.text.substr(start, in.pos - start);
    return addr_spec.size() <= max_addr_spec_size;
}

// A phrase: words (atoms or quoted-strings) separated by blanks, possibly none. Its meaning is
// the words joined by single blanks.
bool read_phrase(cursor& in, std::string& phrase) {
    bool first = true;
    for (;;) {
        in.skip_blanks();
        std::string word;
        if (in.at('"')) {
            if (!read_quoted_string(in, true, word)) return false;
        } else {
            const std::size_t start = in.pos;
            while (!in.at_end() && is_phrase_char(in.text[in.pos])) ++in.pos;
            if (in.pos == start) return true;
            word = in.text.substr(start, in.pos - start);
        }
        if (!first) phrase += ' ';
        phrase += word;
        first = false;
    }
}

std::optional<mail_address> read_bare(std::string_view text) {
    cursor in{text};
    mail_address address;
    if (!read_addr_spec(in, address.addr_spec) || !in.at_end()) return std::nullopt;
    return address;
}

std::optional<mail_address> read_name_addr(std::string_view text) {
    cursor in{text};
    mail_address address;
    if (!read_phrase(in, address.display_name)) return std::nullopt;
    in.skip_blanks();
    if (!in.at('<')) return std::nullopt;
    ++in.pos;
    in.skip_blanks();
    if (!read_addr_spec(in, address.addr_spec)) return std::nullopt;
    in.skip_blanks();
    if (!in.at('>')) return std::nullopt;
    ++in.pos;
    if (!in.at_end()) return std::nullopt;
    return address;
}

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::optional<mail_address> read_mail_address(std::string_view text) {
    for (const char c : text) {
        if (is_control(c)) return std::nullopt;
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::string_view trimmed = trim_blanks(text);
    if (trimmed.empty()) return std::nullopt;
    if (auto bare = read_bare(trimmed)) return bare;
    return read_name_addr(trimmed);
}

std::string quoted_for_message(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (is_control(c) || is_non_ascii(c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            quoted += hex;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace quillmark
