// The run: options, settings from options, environment and defaults, the day's log file,
// the report, and its printing or mailing. Every failure leaves with its cause nested.
#include "quillmark/run.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include "quillmark/cli.h"
#include "quillmark/dates.h"
#include "quillmark/email_text.h"
#include "quillmark/env.h"
#include "quillmark/host_name.h"
#include "quillmark/mail.h"

namespace quillmark {
namespace {

// Runs `step`, wrapping any failure in one that says what the run was doing.
template <class Step>
auto during(const std::string& what, Step&& step) {
    try {
        return step();
    } catch (...) {
        std::throw_with_nested(std::runtime_error(what));
    }
}

std::optional<std::string> env_value(const char* name) {
    return during(std::string("cannot read the environment variable ") + name,
                  [&] { return get_from_env(name); });
}

std::string join(const std::vector<std::string>& texts, const char* separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += texts[i];
    }
    return joined;
}

void write_stdout(std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot write the report to standard output");
    }
}

// What a run works with besides its options, settled once each, in the order that decides
// which environment variables the run reads and which failure it reports first.
struct run_settings {
    std::string dir;
    std::vector<std::string> emails;
    std::string date;
    std::string hostname;
    std::string file;
};

run_settings settle(const options& opts) {
    run_settings s;
    s.dir = "./";
    if (opts.dir) {
        s.dir = *opts.dir;
    } else if (auto logdir = env_value("LOGDIR")) {
        s.dir = *logdir;
    }
    if (opts.email) {
        s.emails = *opts.email;
    } else if (auto mailto = env_value("MAILTO")) {
        s.emails = split_mailto(*mailto);
    }
    s.date = opts.date ? *opts.date : get_yesterdays_date();
    if (auto value = env_value("HOSTNAME")) {
        s.hostname = *value;
    } else {
        s.hostname = during("HOSTNAME is not set and the local host name cannot be used",
                            [] { return resolved_local_host_name(); });
    }
    s.file = join_log_path(s.dir, during("cannot name the log file of the day",
                                         [&] { return get_filename_from_date(s.date); }));
    return s;
}

}  // namespace

std::vector<std::string> split_mailto(const std::string& value) {
    // A value without ":" is one recipient, even when it is empty.
    if (value.find(':') == std::string::npos) return {value};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = value.find(':', start);
        pieces.push_back(value.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

std::string join_log_path(const std::string& dir, const std::string& file_name) {
    return (!dir.empty() && dir.back() == '/') ? dir + file_name : dir + "/" + file_name;
}

void run(const std::vector<std::string>& args) {
    const parse_result parsed = parse_opts(args, cli_options);
    if (parsed.errors) err(255, {join(*parsed.errors, "\n")});
    if (parsed.opts.help) err(0, {parsed.summary});
    const options& opts = parsed.opts;
    const run_settings s = settle(opts);

    const std::string subject = (opts.customer ? *opts.customer + " " : std::string()) +
                                s.hostname + " Haproxy 5xx error counts for " + s.date;
    const std::string body = during("cannot make the report", [&] {
        return make_email_text(opts.customer, s.hostname, s.file, s.date);
    });

    if (opts.noemail) {
        write_stdout({"Subject: ", subject, "\nBody:\n", body, "\n"});
        return;
    }
    for (const std::string& recipient : s.emails) {
        during("cannot send the report to \"" + recipient + "\"",
               [&] { send_email(opts.host, opts.port, subject, body, recipient); });
    }
}

}  // namespace quillmark
