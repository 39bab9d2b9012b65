// Composing one report message. Outside text (subject, recipient, body) can never add a header
// line: the subject is kept only when it is printable ASCII, else it becomes encoded words; the
// recipient was read as one address with no control character; body line breaks are all
// rewritten as CRLF and a lone CR is only ever sent quoted-printable.
#include "quillmark/mail_message.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <netdb.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

#ifndef QUILLMARK_VERSION
// Only the User-Agent header uses this, and only when the build defines no QUILLMARK_VERSION.
#define QUILLMARK_VERSION "0.1.0"
#endif

namespace quillmark {
namespace {

constexpr std::size_t fold_width = 78;      // RFC 5322's recommended line length
constexpr std::size_t max_line_size = 998;  // RFC 5322's hard limit, CRLF not counted
constexpr std::size_t qp_line_size = 76;    // RFC 2045's limit for quoted-printable lines
// 42 octets make 56 base64 characters, so "Subject: " and one encoded word stay within 78.
constexpr std::size_t encoded_word_octets = 42;
// Longest unbreakable display-name token that still leaves room on a 998-octet line.
constexpr std::size_t max_plain_token = 900;

// Bytes of 0x80 and above fail both ways: negative when char is signed, above 0x7e when unsigned.
bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

bool is_printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (!is_printable_ascii(c)) return false;
    }
    return true;
}

// RFC 5322 atext. A '.' is not atext, so a name such as J. Smith is never a plain phrase and gets
// quoted in mailbox_header_value.
bool is_atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Each group of 3 octets becomes 4 digits, and a short last group is padded with '='. For example,
// "Ma" (n=2) gives group 0x4D6100, split into 6-bit values 19, 22, 4, which is "TWE", then '=' for
// k=3, so the result is "TWE=".
std::string base64(std::string_view octets) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < octets.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, octets.size() - i);
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group <<= 8;
            if (k < n) group |= static_cast<unsigned char>(octets[i + k]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? digits[(group >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return out;
}

// Display names made of atoms separated by single blanks go into the header as they are, unless
// they look like encoded words that a reader would decode.
bool is_plain_phrase(std::string_view name) {
    // Empty names are never plain. Leading, trailing or doubled blanks fail below: "Ann  Lee"
    // meets its second blank with atom == 0.
    if (name.empty() || name.find("=?") != std::string_view::npos) return false;
    std::size_t atom = 0;
    for (const char c : name) {
        if (c == ' ') {
            if (atom == 0) return false;
            atom = 0;
        } else if (!is_atext(c) || ++atom > max_plain_token) {
            return false;
        }
    }
    return atom > 0;
}

// Only quote and backslash are escaped. Callers pass printable ASCII only, so no control byte can
// reach the header.
std::string quoted_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Encoded words are joined by single blanks. Readers drop the blank between adjacent encoded
// words, and fold_points can fold at those blanks.
std::string joined_encoded_words(std::string_view text) {
    std::string joined;
    for (const std::string& word : encoded_words(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

// Where a header may be folded: before a blank that follows some text and precedes more text;
// in a structured header also never inside a quoted-string.
std::vector<std::size_t> fold_points(std::string_view value, bool structured) {
    std::vector<std::size_t> points;
    bool seen_text = false;
    bool in_quotes = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Skipping the escaped character keeps a \" inside quotes from ending the quoted-string.
        if (structured && in_quotes && c == '\\') {
            ++i;
        } else if (structured && c == '"') {
            in_quotes = !in_quotes;
        } else if (c == ' ' && !in_quotes && seen_text && i + 1 < value.size() &&
                   value[i + 1] != ' ') {
            points.push_back(i);
        }
        seen_text = seen_text || c != ' ';
    }
    return points;
}

// "Name: value" folded greedily at `fold_points`, each line ended with CRLF.
std::string folded_header(std::string_view name, std::string_view value, bool structured) {
    std::string text;
    std::string line = std::string(name) + ": ";
    std::size_t start = 0;
    std::vector<std::size_t> points = fold_points(value, structured);
    points.push_back(value.size());
    for (const std::size_t end : points) {
        const std::string_view segment = value.substr(start, end - start);
        // Because of start > 0, the first segment always stays on the "Name: " line, even when it
        // alone passes 78.
        if (start > 0 && line.size() + segment.size() > fold_width) {
            text += line + "\r\n";
            line.clear();
        }
        line += segment;
        start = end;
    }
    return text + line + "\r\n";
}

// Checks each CRLF-ended line against 998. folded_header always ends with CRLF, so every line is
// checked.
bool fits_line_limit(std::string_view lines) {
    std::size_t line_start = 0;
    for (std::size_t end = lines.find("\r\n"); end != std::string_view::npos;
         end = lines.find("\r\n", line_start)) {
        if (end - line_start > max_line_size) return false;
        line_start = end + 2;
    }
    return true;
}

std::string subject_header(std::string_view subject) {
    // A single printable word longer than 998 cannot be folded, so the header fails this check and
    // falls back to encoded words. Each of those is 68 characters, and the blanks between them let
    // every line fold short.
    if (is_printable_ascii(subject) && subject.find("=?") == std::string_view::npos) {
        std::string header = folded_header("Subject", subject, false);
        if (fits_line_limit(header)) return header;
    }
    return folded_header("Subject", joined_encoded_words(subject), false);
}

// The body's lines without their line breaks (LF or CRLF); a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
        if (end == std::string_view::npos) end = body.size();
        // A CR is stripped only before a found LF. A CR at the very end of the body, or anywhere
        // else, stays in its line, fails fits_7bit and is sent as =0D. The end > start test keeps
        // an empty line from stepping below start.
        if (end > start && end < body.size() && body[end - 1] == '\r') --end;
        lines.push_back(body.substr(start, end - start));
        start = next;
    }
    return lines;
}

bool fits_7bit(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        if (line.size() > max_line_size) return false;
        for (const char c : line) {
            // One NUL, CR, 8-bit byte or over-long line switches the whole body to
            // quoted-printable.
            if (c == '\0' || c == '\r' || static_cast<unsigned char>(c) >= 0x80) return false;
        }
    }
    return true;
}

// One body line in quoted-printable (RFC 2045 6.7), soft-broken to 76 characters.
std::string quoted_printable_line(std::string_view line) {
    std::string out;
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool blank = c == ' ' || c == '\t';
        // Blanks are literal only when not last on the line; trailing ones become =20 or =09, as
        // RFC 2045 requires. '=' itself is always encoded.
        const bool literal = (c >= 33 && c <= 126 && c != '=') || (blank && i + 1 < line.size());
        char segment[4] = {static_cast<char>(c), '\0'};
        if (!literal) std::snprintf(segment, sizeof segment, "=%02X", c);
        const std::size_t size = literal ? 1 : 3;
        // Leaves room for the soft-break '=' within 76, and never splits an =XX. For example, 80
        // 'a' bytes become 75 of them, "=\r\n", then 5.
        if (width + size > qp_line_size - 1) {
            out += "=\r\n";
            width = 0;
        }
        out.append(segment, size);
        width += size;
    }
    return out;
}

struct encoded_body {
    std::string transfer_encoding;
    std::string text;
};

encoded_body encode_body(std::string_view body) {
    const std::vector<std::string_view> lines = body_lines(body);
    const bool plain = fits_7bit(lines);
    encoded_body encoded{plain ? "7bit" : "quoted-printable", {}};
    for (const std::string_view line : lines) {
        encoded.text += plain ? std::string(line) : quoted_printable_line(line);
        // Every line, the last included, ends with CRLF; an empty body gives empty text.
        encoded.text += "\r\n";
    }
    return encoded;
}

bool is_dns_name(std::string_view name) {
    // Labels are 1 to 63 letters, digits or hyphens, with no hyphen at either end. An empty label
    // fails, so "host." and "a..b" are rejected.
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            if (label == 0 || name[i - 1] == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c == '-' && label > 0)) {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0 && name.back() != '-';
}

}  // namespace

std::vector<std::string> encoded_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + encoded_word_octets);
        std::size_t cut = end;
        // Backs off at most 3 bytes so that a UTF-8 character of up to 4 octets is never split.
        // For example, 41 ASCII bytes followed by a 2-byte character: end=42 is a continuation
        // byte, so cut=41, and the character starts the next word.
        while (cut < text.size() && cut > start && is_utf8_continuation(text[cut]) &&
               end - cut < 3) {
            --cut;
        }
        // If cut reached start, the full chunk is kept, so each word holds at least one octet and
        // the loop always advances.
        if (cut > start) end = cut;
        words.push_back("=?utf-8?B?" + base64(text.substr(start, end - start)) + "?=");
        start = end;
    }
    return words;
}

std::string mailbox_header_value(const mail_address& address) {
    const std::string& name = address.display_name;
    // Without a display name, the bare address is used, with no angle brackets.
    if (name.empty()) return address.addr_spec;
    std::string phrase;
    if (is_plain_phrase(name)) {
        phrase = name;
    } else if (is_printable_ascii(name) && quoted_string(name).size() <= max_plain_token) {
        phrase = quoted_string(name);
    } else {
        // Names with non-ASCII bytes, or whose quoted form would be too long, become encoded
        // words.
        phrase = joined_encoded_words(name);
    }
    return phrase + " <" + address.addr_spec + ">";
}

std::string rfc5322_date(std::chrono::system_clock::time_point time) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // gmtime_r gives null when the year does not fit in std::tm.
    if (::gmtime_r(&seconds, &utc) == nullptr) {
        throw std::runtime_error("cannot write the message date: the time is out of range");
    }
    char text[64];
    // Day and month names come from the fixed tables, not the locale, and the zone is always +0000
    // because the time is UTC.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::string mail_host_name(std::string_view bare_name,
                           std::optional<std::string_view> canonical_name) {
    // Prefers the resolver's canonical name, then the bare host name, each only when it is a valid
    // DNS name.
    if (canonical_name && is_dns_name(*canonical_name)) return std::string(*canonical_name);
    if (is_dns_name(bare_name)) return std::string(bare_name);
    return "localhost";
}

// The name only labels the message and the greeting, so a host that cannot name itself still
// sends: a resolver failure is no reason to lose the report.
std::string local_mail_host_name() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator if
    // gethostname truncates without one.
    if (::gethostname(name, sizeof name - 1) != 0) return mail_host_name("", std::nullopt);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return mail_host_name(name, std::nullopt);
    }
    // ai_canonname is copied into a std::string before freeaddrinfo releases it.
    const std::string chosen = mail_host_name(
        name, found->ai_canonname ? std::optional<std::string_view>(found->ai_canonname)
                                  : std::nullopt);
    ::freeaddrinfo(found);
    return chosen;
}

message_stamp new_message_stamp(const std::string& host_name) {
    const auto now = std::chrono::system_clock::now();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::random_device entropy;
    // Two random_device draws fill 64 bits for the 16 hex digits.
    const unsigned long long nonce =
        (static_cast<unsigned long long>(entropy()) << 32) ^ entropy();
    char id[96];
    // The ID has the shape <millis.pid.nonce@host>. Even the widest values fit in 96 bytes.
    std::snprintf(id, sizeof id, "<%lld.%ld.%016llx@", static_cast<long long>(millis),
                  static_cast<long>(::getpid()), nonce);
    return {now, id + host_name + ">"};
}

std::string compose_message(const message_fields& fields, const message_stamp& stamp) {
    // The body is encoded first so that its Content-Transfer-Encoding is known for the header.
    const encoded_body body = encode_body(fields.body);
    std::string text;
    text += folded_header("From", fields.from, true);
    text += folded_header("Reply-To", fields.reply_to, true);
    // Folded as structured, so a quoted display name is never split.
    text += folded_header("To", mailbox_header_value(fields.to), true);
    text += subject_header(fields.subject);
    text += "Date: " + rfc5322_date(stamp.date) + "\r\n";
    text += "Message-ID: " + stamp.message_id + "\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Transfer-Encoding: " + body.transfer_encoding + "\r\n";
    text += "User-Agent: quillmark/" QUILLMARK_VERSION "\r\n";
    // The empty line separates the header from the body.
    text += "\r\n";
    return text + body.text;
}

}  // namespace quillmark
