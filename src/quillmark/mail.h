// Delivery of one report message over SMTP (libcurl as the transport).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmark {

// Bounds on every wait of one SMTP exchange; 0 leaves libcurl's own default in force.
struct smtp_timeouts {
    std::chrono::milliseconds connect{10'000};  // TCP connect
    std::chrono::milliseconds reply{30'000};    // each server reply (whole seconds, rounded up)
    std::chrono::milliseconds total{300'000};   // the whole exchange
};

// The fixed contact address of the Reply-To header.
extern const std::string reply_to_address;

// Sends one message to `recipient` over its own connection to host:port: plain SMTP, no TLS,
// no authentication, envelope sender "quenvar". Throws std::runtime_error carrying the
// transport's message (host, port, server reply) on every failure, and before any envelope
// command when `recipient` is not exactly one address.
void send_email(const std::string& host, std::int32_t port, const std::string& subject,
                const std::string& body, const std::string& recipient,
                const smtp_timeouts& timeouts = {});

}  // namespace quillmark
