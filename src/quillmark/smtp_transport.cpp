// One SMTP exchange over libcurl. The URL is assembled part by part with libcurl's URL API, so
// no host text can change what it means; the EHLO domain travels as the URL path, which is how
// libcurl takes it.
#include "quillmark/smtp_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "quillmark/mail_address.h"

namespace quillmark {
namespace {

// Caps the reply text kept for a failure message: note_reply_line copies only up to this many
// bytes, though each further continuation line still adds its joining blank.
constexpr std::size_t max_reply_size = 1000;

// Deleters for std::unique_ptr, so each libcurl object is freed on every way out of smtp_send,
// including the exceptions that fail() throws halfway through the setup.
struct easy_cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct url_cleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct slist_cleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct curl_text_cleanup {
    void operator()(char* text) const { curl_free(text); }
};
using easy_handle = std::unique_ptr<CURL, easy_cleanup>;
using url_handle = std::unique_ptr<CURLU, url_cleanup>;
using string_list = std::unique_ptr<curl_slist, slist_cleanup>;

// What the callbacks of one exchange share.
struct exchange {
    // Points into request.message; read_message copies from it during curl_easy_perform, so the
    // request must outlive the exchange.
    std::string_view message;
    // Bytes already handed to libcurl; when it reaches message.size(), read_message returns 0,
    // which ends the upload.
    std::size_t sent = 0;
    std::string last_reply;  // the latest server reply, continuation lines joined by blanks
    // Set when the last noted line had "-" after its three-digit code, e.g. "250-SIZE 1000", so
    // the next line joins the same reply instead of replacing it.
    bool reply_continues = false;
    bool quitting = false;  // the reply to QUIT says nothing about a failure
};

std::string server_name(const smtp_request& request) {
    return "SMTP server " + quoted_for_message(request.host) + " port " +
           std::to_string(request.port);
}

// Always throws; every failure text starts with the server's name, so the caller sees which host
// and port failed.
[[noreturn]] void fail(const smtp_request& request, const std::string& reason) {
    throw std::runtime_error("cannot send the message through " + server_name(request) + ": " +
                             reason);
}

void ensure_curl_initialised(const smtp_request& request) {
    // A function-local static, so curl_global_init runs once per process under C++'s thread-safe
    // initialisation; a failed status is kept and fails every later send with the same reason
    // instead of being retried.
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (status != CURLE_OK) fail(request, std::string("libcurl: ") + curl_easy_strerror(status));
}

void check_host_and_port(const smtp_request& request) {
    if (request.port < 1 || request.port > 65535) {
        fail(request, "the port " + std::to_string(request.port) + " is not in 1..65535");
    }
    // Any byte below 0x20 or DEL is refused, so a host such as "mx\r\nRCPT" fails here as a bad
    // host name before libcurl sees it.
    const bool has_control = std::any_of(request.host.begin(), request.host.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (request.host.empty() || has_control) fail(request, "bad host name");
}

// The URL smtp://HOST:PORT/HELO-NAME; an IPv6 address gets its brackets.
url_handle smtp_url(const smtp_request& request) {
    url_handle url(curl_url());
    if (!url) fail(request, "out of memory");
    // front() needs a non-empty host, which check_host_and_port, called first in smtp_send,
    // ensures. A colon without a leading "[" marks a bare IPv6 address: "::1" becomes "[::1]",
    // while "[::1]" and "mx.example" pass unchanged.
    const bool bare_ipv6 = request.host.find(':') != std::string::npos &&
                           request.host.front() != '[';
    const std::string host = bare_ipv6 ? "[" + request.host + "]" : request.host;
    // CURLU_URLENCODE below percent-encodes this path on entry, except its slashes, so the EHLO
    // name cannot add a query or fragment to the URL.
    const std::string path = "/" + request.helo_name;
    const std::string port = std::to_string(request.port);
    const auto set = [&](CURLUPart part, const std::string& value, unsigned flags,
                         const char* what) {
        const CURLUcode status = curl_url_set(url.get(), part, value.c_str(), flags);
        if (status != CURLUE_OK) {
            fail(request, std::string(what) + " (" + curl_url_strerror(status) + ")");
        }
    };
    set(CURLUPART_SCHEME, "smtp", 0, "bad URL scheme");
    set(CURLUPART_HOST, host, 0, "bad host name");
    set(CURLUPART_PORT, port, 0, "bad port");
    set(CURLUPART_PATH, path, CURLU_URLENCODE, "bad EHLO name");
    return url;
}

// libcurl's read callback: copies at most size * count of the bytes not yet sent. With a 1024-byte
// buffer a 2500-byte message goes out as 1024, 1024 and 452 bytes, then 0 ends the DATA phase.
std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<exchange*>(user);
    const std::size_t n = std::min(size * count, state.message.size() - state.sent);
    std::memcpy(buffer, state.message.data() + state.sent, n);
    state.sent += n;
    return n;
}

void note_reply_line(exchange& state, std::string_view line) {
    // Blank lines are skipped, so they neither clear the kept reply nor change the continuation
    // flag.
    if (line.empty()) return;
    if (state.reply_continues) {
        state.last_reply += ' ';
    } else {
        state.last_reply.clear();
    }
    // Room left under the cap: with 990 bytes kept and a 30-byte continuation line, the blank
    // makes 991, so only the first 9 bytes of the line are kept.
    const std::size_t room = max_reply_size - std::min(max_reply_size, state.last_reply.size());
    state.last_reply += line.substr(0, room);
    state.reply_continues = line.size() >= 4 && line[3] == '-';
}

// libcurl shows every line the server sends as incoming header data, and every command as
// outgoing header data.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto& state = *static_cast<exchange*>(user);
    std::string_view text(data, size);
    // Once QUIT has gone out, later incoming lines are ignored, so last_reply keeps the reply that
    // came before QUIT.
    if (type == CURLINFO_HEADER_OUT && text.starts_with("QUIT")) state.quitting = true;
    if (type != CURLINFO_HEADER_IN || state.quitting) return 0;
    while (!text.empty()) {
        // Without a further LF, find gives npos and min() takes the rest of the text as the last
        // line; the min() below then empties the text instead of stepping past its end.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        note_reply_line(state, line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    // libcurl expects 0 from a debug callback.
    return 0;
}

template <class Value>
void set_option(CURL* handle, CURLoption option, Value value, const smtp_request& request) {
    const CURLcode status = curl_easy_setopt(handle, option, value);
    if (status != CURLE_OK) fail(request, std::string("libcurl: ") + curl_easy_strerror(status));
}

long as_millis(std::chrono::milliseconds duration) {
    // A negative duration is clamped to 0.
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(0, duration.count()));
}

// libcurl 7.88 takes the reply time-out in whole seconds only.
long as_whole_seconds(std::chrono::milliseconds duration) {
    // Rounds up: 1500 ms gives 2 s, 1 ms gives 1 s, 0 stays 0.
    return (as_millis(duration) + 999) / 1000;
}

void set_timeouts(CURL* handle, const smtp_timeouts& timeouts, const smtp_request& request) {
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, as_millis(timeouts.connect), request);
    set_option(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, as_whole_seconds(timeouts.reply), request);
    set_option(handle, CURLOPT_TIMEOUT_MS, as_millis(timeouts.total), request);
}

std::string failure_reason(CURL* handle, CURLcode status, const char* error_text,
                           const exchange& state) {
    // The error buffer is zeroed before the transfer, so a non-empty buffer means libcurl wrote a
    // detailed text; otherwise the generic text for the status code is used.
    std::string reason = *error_text ? error_text : curl_easy_strerror(status);
    long os_error = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
    // The OS error is added only for a failed connect, e.g. "... (Connection refused)".
    if (status == CURLE_COULDNT_CONNECT && os_error != 0) {
        reason += std::string(" (") + std::strerror(static_cast<int>(os_error)) + ")";
    }
    // The reply the server actually sent takes precedence; the bare response code is the fallback
    // when no reply line was captured.
    if (!state.last_reply.empty()) {
        reason += "; last reply from the server: " + quoted_for_message(state.last_reply);
    } else {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        if (code != 0) reason += "; server reply code " + std::to_string(code);
    }
    return reason;
}

}  // namespace

void smtp_send(const smtp_request& request, const smtp_timeouts& timeouts) {
    // Host and port are checked before libcurl is initialised or any connection is tried, so bad
    // input fails without touching the network.
    check_host_and_port(request);
    ensure_curl_initialised(request);
    const url_handle url = smtp_url(request);
    string_list recipients(curl_slist_append(nullptr, request.recipient.c_str()));
    easy_handle handle(curl_easy_init());
    // Both allocations are checked together; the unique_ptrs free whichever of the two did
    // succeed.
    if (!recipients || !handle) fail(request, "out of memory");
    CURL* const h = handle.get();

    exchange state;
    state.message = request.message;
    // Must stay alive until curl_easy_perform returns, because libcurl writes into it during the
    // transfer.
    char error_text[CURL_ERROR_SIZE] = {};
    set_option(h, CURLOPT_ERRORBUFFER, error_text, request);
    set_option(h, CURLOPT_CURLU, url.get(), request);
    // Only smtp may be spoken, no signals are used for time-outs, TLS is not tried, .netrc is
    // ignored, and the empty proxy keeps proxy settings from the environment from applying.
    set_option(h, CURLOPT_PROTOCOLS_STR, "smtp", request);
    set_option(h, CURLOPT_NOSIGNAL, 1L, request);
    set_option(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE), request);
    set_option(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED), request);
    set_option(h, CURLOPT_PROXY, "", request);
    set_option(h, CURLOPT_MAIL_FROM, request.sender.c_str(), request);
    set_option(h, CURLOPT_MAIL_RCPT, recipients.get(), request);
    // Upload mode, together with the read callback and the declared size, makes libcurl send the
    // message in the DATA phase.
    set_option(h, CURLOPT_UPLOAD, 1L, request);
    set_option(h, CURLOPT_READFUNCTION, read_message, request);
    set_option(h, CURLOPT_READDATA, &state, request);
    set_option(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.size()),
               request);
    // The debug callback is called only in verbose mode; it is the only route by which server
    // reply lines reach last_reply.
    set_option(h, CURLOPT_VERBOSE, 1L, request);
    set_option(h, CURLOPT_DEBUGFUNCTION, on_debug, request);
    set_option(h, CURLOPT_DEBUGDATA, &state, request);
    set_timeouts(h, timeouts, request);

    const CURLcode status = curl_easy_perform(h);
    // A server that stops answering costs two reply time-outs: libcurl still says QUIT and
    // waits for that answer too before it gives up.
    if (status != CURLE_OK) fail(request, failure_reason(h, status, error_text, state));
}

}  // namespace quillmark
