// Sending one message over SMTP, against a scripted peer on 127.0.0.1: what goes over the wire,
// what the failures say, and that refused inputs never reach the network.
#include "quillmark/smtp_transport.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mime_decoding.h"
#include "quillmark/mail.h"
#include "quillmark/mail_message.h"
#include "scripted_smtp_peer.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using testing::scripted_smtp_peer;
using testing::smtp_script;

// These timeouts are short, so every failing case ends well inside the peer's own 20-second
// lifetime.
const smtp_timeouts quick{2000ms, 300ms, 5000ms};

// The body has a line that is only a dot and a line starting with two dots, to exercise
// dot-stuffing, and it has no final newline. The delivered body checked below shows each LF turned
// into CRLF and a CRLF added at the end.
const std::string report_body =
    "acme web1 Haproxy 5xx errors for each backend on 22/Feb/2022:\n"
    "error_count/total_responses (error_percentage)\n"
    ".\n"
    "..leading dots\n"
    "2/4 (50%) app/web1 /api";

// The failure message of `send`, or "" when it did not fail.
template <class Send>
std::string failure_of(Send&& send) {
    // Only std::runtime_error is caught; any other exception escapes and fails the test.
    try {
        send();
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "";
}

std::string send_to_peer(const scripted_smtp_peer& peer, const std::string& recipient,
                         const std::string& body = report_body) {
    return failure_of([&] {
        send_email("127.0.0.1", peer.port(), "acme web1 Haproxy 5xx error counts for 22/Feb/2022",
                   body, recipient, quick);
    });
}

// The DATA lines as the server reads them: dot-stuffing undone.
std::string unstuffed(const std::string& data) {
    // Each recorded line ends in CRLF, so the find never misses. One leading dot is dropped per
    // line, turning "...leading dots" back into "..leading dots".
    std::string text;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t end = data.find("\r\n", start) + 2;
        const std::size_t from = data[start] == '.' ? start + 1 : start;
        text += data.substr(from, end - from);
        start = end;
    }
    return text;
}

TEST(SmtpTransport, DeliversOnePlainMessage) {
    scripted_smtp_peer peer({});
    // The spaces around the recipient are trimmed for the To header, which keeps the display name,
    // while RCPT TO carries only the bare address.
    ASSERT_EQ(send_to_peer(peer, " Jane Doe <jane@example.com> "), "");
    const testing::smtp_record record = peer.finish();

    // This is the exact sequence: nothing comes between EHLO and MAIL, and there is one RCPT for
    // the one recipient.
    const std::vector<std::string> expected = {"EHLO " + local_mail_host_name(),
                                               "MAIL FROM:<quenvar>",
                                               "RCPT TO:<jane@example.com>", "DATA", "QUIT"};
    EXPECT_EQ(record.commands, expected);
    // On the wire the lone "." line is doubled, and every line that starts with a dot gains one
    // more.
    EXPECT_NE(record.data.find("\r\n..\r\n...leading dots\r\n"), std::string::npos) << record.data;

    const testing::parsed_message message = testing::parse_message(unstuffed(record.data));
    EXPECT_EQ(testing::header(message, "From"), "quenvar");
    EXPECT_EQ(testing::header(message, "Reply-To"), reply_to_address);
    EXPECT_EQ(testing::header(message, "To"), "Jane Doe <jane@example.com>");
    EXPECT_EQ(testing::header(message, "Subject"),
              "acme web1 Haproxy 5xx error counts for 22/Feb/2022");
    EXPECT_EQ(message.body,
              "acme web1 Haproxy 5xx errors for each backend on 22/Feb/2022:\r\n"
              "error_count/total_responses (error_percentage)\r\n"
              ".\r\n"
              "..leading dots\r\n"
              "2/4 (50%) app/web1 /api\r\n");
}

TEST(SmtpTransport, IgnoresOfferedStarttlsAndAuth) {
    smtp_script script;
    // The EHLO reply is multi-line and offers STARTTLS and AUTH, yet the client must still go
    // straight to MAIL and use neither.
    script.ehlo =
        "250-peer.test\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN EXTERNAL\r\n250 SIZE 100000";
    scripted_smtp_peer peer(script);
    ASSERT_EQ(send_to_peer(peer, "root"), "");
    const testing::smtp_record record = peer.finish();
    ASSERT_EQ(record.commands.size(), 5u);
    // rfind at position 0 is a starts-with test, so anything after the sender address is allowed.
    EXPECT_EQ(record.commands[1].rfind("MAIL FROM:<quenvar>", 0), 0u);
    EXPECT_EQ(record.commands[2], "RCPT TO:<root>");
    for (const std::string& command : record.commands) {
        // Not equal to 0 here means the command does not start with that word.
        EXPECT_NE(command.rfind("STARTTLS", 0), 0u);
        EXPECT_NE(command.rfind("AUTH", 0), 0u);
    }
    EXPECT_FALSE(record.data.empty());
}

// Sets an environment variable for the life of a test.
struct scoped_env {
    std::string name;
    // The constructor overwrites any existing value, and the destructor unsets the variable rather
    // than restoring an earlier value.
    scoped_env(std::string variable, const char* value) : name(std::move(variable)) {
        ::setenv(name.c_str(), value, 1);
    }
    ~scoped_env() { ::unsetenv(name.c_str()); }
};

TEST(SmtpTransport, ConnectsDirectlyWhateverTheProxyVariablesSay) {
    // Both variables point at port 1. The message still reaching the peer shows they were not
    // used.
    const scoped_env all_proxy("ALL_PROXY", "socks5://127.0.0.1:1");
    const scoped_env smtp_proxy("smtp_proxy", "http://127.0.0.1:1");
    scripted_smtp_peer peer({});
    ASSERT_EQ(send_to_peer(peer, "jane@example.com"), "");
    EXPECT_FALSE(peer.finish().data.empty());
}

TEST(SmtpTransport, FallsBackToHeloWhenEhloIsRefused) {
    smtp_script script;
    // A 502 reply to EHLO must lead to HELO as the second command, and the message must still get
    // through.
    script.ehlo = "502 5.5.1 EHLO not here";
    scripted_smtp_peer peer(script);
    ASSERT_EQ(send_to_peer(peer, "jane@example.com"), "");
    const testing::smtp_record record = peer.finish();
    ASSERT_GE(record.commands.size(), 2u);
    EXPECT_EQ(record.commands[1], "HELO " + local_mail_host_name());
    EXPECT_FALSE(record.data.empty());
}

// An empty reply makes the find below match at position 0, so those cases check only that the host
// and port are named.
struct refusal_case {
    const char* name;
    smtp_script script;
    std::string reply;  // what the failure must quote of the server's reply
};

// The parameter is a plain function pointer, so the captureless lambdas in the table convert to
// it.
smtp_script with(void (*change)(smtp_script&)) {
    smtp_script script;
    change(script);
    return script;
}

TEST(SmtpTransport, FailureNamesServerAndQuotesItsReply) {
    // Each case refuses at one step. The last three give no reply to quote: a hang-up during the
    // message, a peer that never greets, and one that stops answering after RCPT.
    const refusal_case cases[] = {
        {"greeting", with([](smtp_script& s) { s.greeting = "554 5.3.2 not accepting mail"; }),
         "554 5.3.2 not accepting mail"},
        {"ehlo and helo", with([](smtp_script& s) {
             s.ehlo = "550 5.7.1 EHLO refused";
             s.helo = "550 5.7.1 HELO refused too";
         }),
         "550 5.7.1 HELO refused too"},
        {"sender", with([](smtp_script& s) { s.mail = "553 5.1.8 sender refused"; }),
         "553 5.1.8 sender refused"},
        {"recipient", with([](smtp_script& s) { s.rcpt = "550 5.1.1 no such user"; }),
         "550 5.1.1 no such user"},
        {"recipient, for now", with([](smtp_script& s) { s.rcpt = "451 4.3.0 try again later"; }),
         "451 4.3.0 try again later"},
        {"data", with([](smtp_script& s) { s.data = "554 5.5.1 no valid recipients"; }),
         "554 5.5.1 no valid recipients"},
        {"end of data", with([](smtp_script& s) { s.end_of_data = "552 5.3.4 message too big"; }),
         "552 5.3.4 message too big"},
        {"multi-line reply", with([](smtp_script& s) {
             // The expected failure text joins the reply's two lines with a space instead of CRLF.
             s.rcpt = "550-5.1.1 first line\r\n550 5.1.1 second line";
         }),
         "550-5.1.1 first line 550 5.1.1 second line"},
        {"hang-up during data", with([](smtp_script& s) { s.close_during_data = true; }), ""},
        {"no greeting", with([](smtp_script& s) { s.greeting.clear(); }), ""},
        {"stall after recipient", with([](smtp_script& s) { s.stall_after_rcpt = true; }), ""},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_smtp_peer peer(c.script);
        const std::string failure = send_to_peer(peer, "jane@example.com");
        EXPECT_NE(failure, "");
        // The host appears in double quotes and the port as "port N".
        EXPECT_NE(failure.find("\"127.0.0.1\""), std::string::npos) << failure;
        EXPECT_NE(failure.find("port " + std::to_string(peer.port())), std::string::npos)
            << failure;
        EXPECT_NE(failure.find(c.reply), std::string::npos) << failure;
        // Every case, including the silent ones, got as far as a connection.
        EXPECT_TRUE(peer.finish().connected);
    }
}

TEST(SmtpTransport, TimeOutsAreReported) {
    smtp_script silent;
    silent.greeting.clear();
    scripted_smtp_peer peer(silent);
    const std::string failure = send_to_peer(peer, "jane@example.com");
    // Matching "imeout" accepts both "timeout" and "Timeout".
    EXPECT_NE(failure.find("imeout"), std::string::npos) << failure;
}

// A port that is bound but not listening: connecting to it is refused at once.
struct closed_port {
    // The socket is bound to a kernel-chosen port but never listens, so connections to it are
    // refused. Keeping it open stops that port from being handed out again. Return values go
    // unchecked; a port of 0 is caught by the assertion in the test.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    closed_port() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~closed_port() { ::close(fd); }
};

TEST(SmtpTransport, UnreachableServerIsNamed) {
    closed_port nobody;
    ASSERT_NE(nobody.port, 0);
    const std::string refused = failure_of([&] {
        send_email("127.0.0.1", nobody.port, "s", "b", "jane@example.com", quick);
    });
    EXPECT_NE(refused.find("\"127.0.0.1\" port " + std::to_string(nobody.port)),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;

    const std::string ipv6 = failure_of([&] {
        // An IPv6 literal must pass the host check. The test checks only that the host is named,
        // not why connecting failed.
        send_email("::1", nobody.port, "s", "b", "jane@example.com", quick);
    });
    EXPECT_NE(ipv6.find("\"::1\" port "), std::string::npos) << ipv6;
    EXPECT_EQ(ipv6.find("bad host name"), std::string::npos) << ipv6;

    // A label over 63 octets fails in the resolver itself, so no query leaves the host.
    const std::string unknown_host = std::string(64, 'n') + ".invalid";
    const std::string unresolved = failure_of([&] {
        send_email(unknown_host, 25, "s", "b", "jane@example.com", quick);
    });
    EXPECT_NE(unresolved.find("resolve"), std::string::npos) << unresolved;
    EXPECT_NE(unresolved.find(unknown_host), std::string::npos) << unresolved;
}

TEST(SmtpTransport, BadPortOrHostIsRefusedBeforeConnecting) {
    scripted_smtp_peer peer({});
    // Each port outside 1..65535 is refused by its value. The live peer's port plus 65536 would
    // land on the peer if cut to 16 bits, and the final check shows the peer was never reached.
    for (const std::int32_t port : {0, -1, 70000, 65536, INT32_MIN, INT32_MAX,
                                    peer.port() + 65536}) {
        SCOPED_TRACE(port);
        const std::string failure = failure_of([&] {
            send_email("127.0.0.1", port, "s", "b", "jane@example.com", quick);
        });
        EXPECT_NE(failure.find("port " + std::to_string(port) + " is not in 1..65535"),
                  std::string::npos)
            << failure;
    }
    // Hosts carrying user info, a port, a path, whitespace, control bytes, text after brackets, or
    // query and fragment marks are all refused. Each appears in the failure as quoted_for_message
    // renders it.
    for (const std::string host : {"", "a/b", "user@127.0.0.1", "127.0.0.1:25", "a b",
                                   "a\r\nb", "a\x01" "b", "[::1]x", "h?x", "h#x"}) {
        SCOPED_TRACE(quoted_for_message(host));
        const std::string failure = failure_of([&] {
            send_email(host, peer.port(), "s", "b", "jane@example.com", quick);
        });
        EXPECT_NE(failure.find("bad host name"), std::string::npos) << failure;
        EXPECT_NE(failure.find(quoted_for_message(host)), std::string::npos) << failure;
    }
    EXPECT_FALSE(peer.finish().connected);
}

TEST(SmtpTransport, RecipientThatIsNotOneAddressNeverReachesTheServer) {
    // These inputs are an empty one, a blank one, two addresses, a CRLF followed by a second RCPT
    // command, and an unclosed angle bracket. Each fails with the exact message and makes no
    // connection.
    for (const std::string recipient : {"", "  ", "a@example.com, b@example.com",
                                        "a@example.com\r\nRCPT TO:<evil@example.com>",
                                        "Jane <jane@example.com"}) {
        SCOPED_TRACE(recipient);
        scripted_smtp_peer peer({});
        EXPECT_EQ(send_to_peer(peer, recipient),
                  "no recipient address in " + quoted_for_message(recipient));
        EXPECT_FALSE(peer.finish().connected);
    }
}

}  // namespace
}  // namespace quillmark
