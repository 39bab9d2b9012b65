// Reading a recipient text as exactly one mail address (RFC 5322 mailbox, without comments).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

// One mailbox: an optional display name and the address proper.
struct mail_address {
    // The display name as the reader means it: quoted-strings unquoted, words joined by one
    // blank; UTF-8. Empty when the text had none.
    std::string display_name;
    // The address as typed: local-part "@" domain, or a bare local name such as "root".
    // Printable ASCII only, at most 254 octets; this is the envelope address.
    std::string addr_spec;

    bool operator==(const mail_address&) const = default;
};

// Reads `text` as one address: "local@domain", "local", or a display name (atoms and
// quoted-strings) followed by one of those in angle brackets; blanks around the whole text are
// ignored. Returns nothing for the empty text, lists and groups, comments, unbalanced quotes or
// brackets, any ASCII control character, non-ASCII in the address proper, or malformed UTF-8.
std::optional<mail_address> read_mail_address(std::string_view text);

// `text` in double quotes, with quotes, backslashes, controls and non-ASCII bytes escaped, for
// error messages that must show outside text without letting it break their line.
std::string quoted_for_message(std::string_view text);

}  // namespace quillmark
