// One SMTP exchange over libcurl: connect, greet, envelope, DATA, quit.
#pragma once

#include <cstdint>
#include <string>

#include "quillmark/mail.h"

namespace quillmark {

struct smtp_request {
    std::string host;       // name, IPv4 address, or IPv6 address with or without brackets
    std::int32_t port = 0;  // must be 1..65535
    std::string helo_name;  // the domain of EHLO / HELO
    std::string sender;     // envelope sender, e.g. "quenvar"
    std::string recipient;  // envelope recipient, a bare address
    std::string message;    // the message text, CRLF lines; dot-stuffing is done here
};

// Sends `request.message` over a new plain SMTP connection: no STARTTLS, no AUTH, no proxy,
// no .netrc. Returns once the server has accepted the message. Throws std::runtime_error naming
// host and port, with libcurl's reason and the server's last reply where there was one; a bad
// host or port is refused before any network activity. The reply time-out has a precision of
// whole seconds (rounded up).
void smtp_send(const smtp_request& request, const smtp_timeouts& timeouts);

}  // namespace quillmark
