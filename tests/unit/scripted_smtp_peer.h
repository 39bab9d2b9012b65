// A one-connection SMTP server on 127.0.0.1 for the tests: it answers from a script, records
// what the client says, and gives up on its own after a deadline so no test can hang on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmark::testing {

// The peer's replies; a multi-line reply has its lines joined by "\r\n".
struct smtp_script {
    std::string greeting = "220 peer.test ESMTP ready";  // empty: never greets
    std::string ehlo = "250 peer.test";
    std::string helo = "250 peer.test";
    std::string mail = "250 2.1.0 sender ok";
    std::string rcpt = "250 2.1.5 recipient ok";
    std::string data = "354 go ahead";
    std::string end_of_data = "250 2.0.0 queued as 42";
    bool stall_after_rcpt = false;   // then says nothing more
    bool close_during_data = false;  // hangs up after the first line of message data
};

struct smtp_record {
    bool connected = false;
    std::vector<std::string> commands;  // command lines as received, without CRLF
    std::string data;  // message lines as received (still dot-stuffed), each with its CRLF
};

class scripted_smtp_peer {
public:
    explicit scripted_smtp_peer(smtp_script script,
                                std::chrono::seconds lifetime = std::chrono::seconds(20))
        : script_(std::move(script)), deadline_(std::chrono::steady_clock::now() + lifetime) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (listener_ >= 0) ::close(listener_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    scripted_smtp_peer(const scripted_smtp_peer&) = delete;
    scripted_smtp_peer& operator=(const scripted_smtp_peer&) = delete;

    ~scripted_smtp_peer() { stop(); }

    int port() const { return port_; }

    // Stops the peer and returns what it recorded.
    smtp_record finish() {
        stop();
        return record_;
    }

private:
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    bool should_stop() const {
        return stopping_ || std::chrono::steady_clock::now() > deadline_;
    }

    // Waits for `fd` to be readable, in short slices so that stop() is heard.
    bool wait_readable(int fd) const {
        while (!should_stop()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        if (!wait_readable(listener_)) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        record_.connected = true;
        converse(client);
        ::close(client);
    }

    void send_reply(int client, const std::string& reply) {
        const std::string text = reply + "\r\n";
        (void)::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // One line without its CRLF; nothing once the client is gone or the peer must stop.
    std::optional<std::string> read_line(int client) {
        for (;;) {
            const std::size_t eol = pending_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = pending_.substr(0, eol);
                pending_.erase(0, eol + 2);
                return line;
            }
            if (!wait_readable(client)) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void wait_for_hang_up(int client) {
        while (read_line(client)) {
        }
    }

    // Reads message lines up to the lone "."; false when the peer hung up on purpose.
    bool receive_data(int client) {
        while (auto line = read_line(client)) {
            if (*line == ".") return true;
            record_.data += *line + "\r\n";
            if (script_.close_during_data) return false;
        }
        return false;
    }

    void converse(int client) {
        if (script_.greeting.empty()) return wait_for_hang_up(client);
        send_reply(client, script_.greeting);
        while (auto line = read_line(client)) {
            record_.commands.push_back(*line);
            const std::string verb = line->substr(0, 4);
            if (verb == "EHLO") {
                send_reply(client, script_.ehlo);
            } else if (verb == "HELO") {
                send_reply(client, script_.helo);
            } else if (verb == "MAIL") {
                send_reply(client, script_.mail);
            } else if (verb == "RCPT") {
                send_reply(client, script_.rcpt);
                if (script_.stall_after_rcpt) return wait_for_hang_up(client);
            } else if (verb == "DATA") {
                send_reply(client, script_.data);
                if (script_.data.rfind("354", 0) != 0) continue;
                if (!receive_data(client)) return;
                send_reply(client, script_.end_of_data);
            } else if (verb == "QUIT") {
                send_reply(client, "221 2.0.0 bye");
                return;
            } else {
                send_reply(client, "502 5.5.1 not implemented");
            }
        }
    }

    smtp_script script_;
    std::chrono::steady_clock::time_point deadline_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::string pending_;
    smtp_record record_;
    std::thread thread_;
};

}  // namespace quillmark::testing
