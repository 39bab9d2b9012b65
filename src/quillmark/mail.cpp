// Delivery of one report message: read the recipient, compose the message, hand it to SMTP.
#include "quillmark/mail.h"

#include <stdexcept>

#include "quillmark/mail_address.h"
#include "quillmark/mail_message.h"
#include "quillmark/smtp_transport.h"

namespace quillmark {

const std::string reply_to_address = "quillmark-reports@localhost";

namespace {

const std::string sender = "quenvar";

}  // namespace

void send_email(const std::string& host, std::int32_t port, const std::string& subject,
                const std::string& body, const std::string& recipient,
                const smtp_timeouts& timeouts) {
    std::optional<mail_address> to = read_mail_address(recipient);
    // The recipient is checked before any host lookup or SMTP work, so a bad address fails first.
    // The error text goes through quoted_for_message so that outside text cannot break the message
    // line.
    if (!to) throw std::runtime_error("no recipient address in " + quoted_for_message(recipient));
    // One lookup serves both the Message-ID host part and the transport request.
    const std::string local_host = local_mail_host_name();
    // Copied out before `*to` is moved into the fields on the next line; after the move its
    // addr_spec could no longer be read.
    const std::string envelope_recipient = to->addr_spec;
    const message_fields fields{sender, reply_to_address, std::move(*to), subject, body};
    const std::string message = compose_message(fields, new_message_stamp(local_host));
    smtp_send({host, port, local_host, sender, envelope_recipient, message}, timeouts);
}

}  // namespace quillmark
