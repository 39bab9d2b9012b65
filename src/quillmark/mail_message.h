// Composing the text of one report message: headers and a plain-text UTF-8 body, CRLF lines,
// ready for the SMTP DATA phase.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/mail_address.h"

namespace quillmark {

// What the message says, as the caller gives it.
struct message_fields {
    std::string from;      // the From header as is, e.g. "quenvar"
    std::string reply_to;  // the Reply-To header as is
    mail_address to;
    std::string subject;  // any text; encoded when it is not printable ASCII
    std::string body;     // UTF-8 text with LF (or CRLF) line breaks
};

// What the composer makes anew for every message.
struct message_stamp {
    std::chrono::system_clock::time_point date;
    std::string message_id;  // with its angle brackets
};

// The name that mail from this host goes out under, in the Message-ID and the SMTP greeting:
// `canonical_name` (the resolver's name for the host, when it gave one) if it is a plain DNS
// name, else `bare_name` (gethostname's) if it is one, else "localhost".
std::string mail_host_name(std::string_view bare_name,
                           std::optional<std::string_view> canonical_name);

// mail_host_name() of the local host. Never fails: a name that cannot be read or does not
// resolve only leads to a plainer name.
std::string local_mail_host_name();

// A stamp for a message composed now, with a Message-ID unique to it "@" `host_name`.
message_stamp new_message_stamp(const std::string& host_name);

// The whole message: headers, an empty line and the body, every line ending with CRLF.
std::string compose_message(const message_fields& fields, const message_stamp& stamp);

// `time` as an RFC 5322 date in UTC, e.g. "Wed, 16 Dec 2026 23:25:26 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point time);

// The value of an address header for `address`, on one line: the bare address, or the display
// name (atoms, a quoted-string or RFC 2047 encoded words) and the address in angle brackets.
// Holds only printable ASCII.
std::string mailbox_header_value(const mail_address& address);

// `text` as RFC 2047 encoded words ("=?utf-8?B?...?="), each at most 68 characters long and
// holding whole UTF-8 characters where the text allows; to be joined with blanks.
std::vector<std::string> encoded_words(std::string_view text);

}  // namespace quillmark
