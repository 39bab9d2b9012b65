// The command line: argument lists against the options and error texts they give, the port
// conversion, the help summary byte for byte, and err() ending the process.
#include "quillmark/cli.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quillmark {
namespace {

using strings = std::vector<std::string>;

// One argument list with the options, errors and positional arguments that parse_opts must return
// for it.
struct parse_case {
    strings args;
    options expected;
    strings errors;     // empty: none expected
    strings arguments;  // positional
};

// gtest prints a failing case by its argument list alone, instead of dumping the whole struct.
void PrintTo(const parse_case& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

// Prefixes of the port error texts; the full text is the prefix followed by the rejected value in
// quotes.
const std::string not_a_number = "not a whole number: ";
const std::string out_of_range = "number outside the range -2147483648 to 2147483647: ";

// Worked cases: "-help" is a group where -h sets help and -e takes the rest, "lp", as its value;
// "-p 1 -p x" keeps port 1 and reports x; "--=a=b" cuts at the first "=" and names "--"; "-nd"
// sets noemail and then lacks the value for -d.
const parse_case parse_cases[] = {
    {{}, {}, {}, {}},
    // Values, attached or following, for short and long options.
    {{"-d", "/var/log"}, {.dir = "/var/log"}, {}, {}},
    {{"-d/var/log"}, {.dir = "/var/log"}, {}, {}},
    {{"--dir", "/var/log"}, {.dir = "/var/log"}, {}, {}},
    {{"--dir=/var/log"}, {.dir = "/var/log"}, {}, {}},
    {{"--dir=/a=b"}, {.dir = "/a=b"}, {}, {}},
    {{"--dir="}, {.dir = ""}, {}, {}},
    {{"-d", ""}, {.dir = ""}, {}, {}},
    {{"-c", "acme", "-D", "22/Feb/2022 "}, {.customer = "acme", .date = "22/Feb/2022 "}, {}, {}},
    {{"-c", ""}, {.customer = ""}, {}, {}},
    // A customer text that is not UTF-8 is decoded with U+FFFD; valid UTF-8 stays as it is.
    {{"-c", "a\xff" "b\xc3"}, {.customer = "a\xef\xbf\xbd" "b\xef\xbf\xbd"}, {}, {}},
    {{"--customer=Kunde \xc3\x9c"}, {.customer = "Kunde \xc3\x9c"}, {}, {}},
    {{"-H", "a", "-H", "b"}, {.host = "b"}, {}, {}},
    {{"--host=mail.example"}, {.host = "mail.example"}, {}, {}},
    // Every --email value, in order, never split.
    {{"-e", "a", "-e", "b", "-e", "a"}, {.email = strings{"a", "b", "a"}}, {}, {}},
    {{"-e", "a:b"}, {.email = strings{"a:b"}}, {}, {}},
    {{"--email=x=y"}, {.email = strings{"x=y"}}, {}, {}},
    {{"-e", ""}, {.email = strings{""}}, {}, {}},
    // Ports.
    {{"-p", "2525"}, {.port = 2525}, {}, {}},
    {{"-p2525"}, {.port = 2525}, {}, {}},
    {{"--port", "2525"}, {.port = 2525}, {}, {}},
    {{"--port=2525"}, {.port = 2525}, {}, {}},
    {{"-p", "+25"}, {.port = 25}, {}, {}},
    {{"-p", "025"}, {.port = 25}, {}, {}},
    {{"-p", "-1"}, {.port = -1}, {}, {}},
    {{"-p", "0"}, {.port = 0}, {}, {}},
    {{"-p", "99999"}, {.port = 99999}, {}, {}},
    {{"-p", "-2147483648"}, {.port = -2147483647 - 1}, {}, {}},
    {{"-p", "000000000000002147483647"}, {.port = 2147483647}, {}, {}},
    {{"-p", "2147483648"}, {}, {R"(Error while parsing option "-p 2147483648": )" + out_of_range +
                                R"("2147483648")"}, {}},
    {{"-p", "25x"}, {}, {R"(Error while parsing option "-p 25x": )" + not_a_number + R"("25x")"},
     {}},
    {{"-p", "0x19"}, {}, {R"(Error while parsing option "-p 0x19": )" + not_a_number +
                          R"("0x19")"}, {}},
    {{"-p", ""}, {}, {R"(Error while parsing option "-p ": )" + not_a_number + R"("")"}, {}},
    {{"--port="}, {}, {R"(Error while parsing option "--port ": )" + not_a_number + R"("")"}, {}},
    {{"--port=abc"}, {}, {R"(Error while parsing option "--port abc": )" + not_a_number +
                          R"("abc")"}, {}},
    {{"-pn"}, {}, {R"(Error while parsing option "-p n": )" + not_a_number + R"("n")"}, {}},
    {{"-p", "a\"b"}, {}, {R"(Error while parsing option "-p a\"b": )" + not_a_number +
                          R"("a\"b")"}, {}},
    {{"-p", "1", "-p", "x"}, {.port = 1}, {R"(Error while parsing option "-p x": )" +
                                          not_a_number + R"("x")"}, {}},
    // Missing values.
    {{"-p"}, {}, {R"(Missing required argument for "-p PORT")"}, {}},
    {{"--port"}, {}, {R"(Missing required argument for "--port PORT")"}, {}},
    {{"-nd"}, {.noemail = true}, {R"(Missing required argument for "-d DIR")"}, {}},
    // Unknown options; no abbreviations, no case folding, no negated forms.
    {{"-x"}, {}, {R"(Unknown option: "-x")"}, {}},
    {{"--dri"}, {}, {R"(Unknown option: "--dri")"}, {}},
    {{"--foo=1"}, {}, {R"(Unknown option: "--foo")"}, {}},
    {{"--no-help"}, {}, {R"(Unknown option: "--no-help")"}, {}},
    {{"--he"}, {}, {R"(Unknown option: "--he")"}, {}},
    {{"--Help"}, {}, {R"(Unknown option: "--Help")"}, {}},
    {{"-xy"}, {}, {R"(Unknown option: "-x")", R"(Unknown option: "-y")"}, {}},
    {{"-\xC3\xA9"}, {}, {"Unknown option: \"-\xC3\xA9\""}, {}},
    {{"-x\n"}, {}, {R"(Unknown option: "-x")", R"(Unknown option: "-\n")"}, {}},
    {{"--dir\t=x"}, {}, {R"(Unknown option: "--dir\t=x")"}, {}},
    {{"--a b=c"}, {}, {R"(Unknown option: "--a b=c")"}, {}},
    {{"--=x"}, {}, {R"(Unknown option: "--=x")"}, {}},
    {{"--=a=b"}, {}, {R"(Unknown option: "--")"}, {}},
    // Groups of short options.
    {{"-nh"}, {.noemail = true, .help = true}, {}, {}},
    {{"-help"}, {.email = strings{"lp"}, .help = true}, {}, {}},
    {{"-nd", "x"}, {.dir = "x", .noemail = true}, {}, {}},
    {{"-n-"}, {.noemail = true}, {R"(Unknown option: "--")"}, {}},
    // A value is taken whatever it looks like.
    {{"-d", "-n"}, {.dir = "-n"}, {}, {}},
    {{"--customer", "-n"}, {.customer = "-n"}, {}, {}},
    {{"-d", "--", "-n"}, {.dir = "--", .noemail = true}, {}, {}},
    {{"--port", "--"}, {}, {R"(Error while parsing option "--port --": )" + not_a_number +
                            R"("--")"}, {}},
    // Positional arguments and the end of options.
    {{"--", "-n"}, {}, {}, {"-n"}},
    {{"report"}, {}, {}, {"report"}},
    {{"-"}, {}, {}, {"-"}},
    {{""}, {}, {}, {""}},
    {{"-\nx"}, {}, {}, {"-\nx"}},
    {{"-\rx"}, {}, {}, {"-\rx"}},
    {{"a", "-n", "b", "--", "--dir", "c"}, {.noemail = true}, {}, {"a", "b", "--dir", "c"}},
    // Flags ignore an attached value.
    {{"--noemail=no"}, {.noemail = true}, {}, {}},
    {{"--help=yes"}, {.help = true}, {}, {}},
    {{"-h", "-x"}, {.help = true}, {R"(Unknown option: "-x")"}, {}},
    // Errors come in the order met; the options without errors still take effect.
    {{"-x", "-p", "abc", "-H", "h", "--bad", "-n", "-d"},
     {.noemail = true, .host = "h"},
     {R"(Unknown option: "-x")",
      R"(Error while parsing option "-p abc": )" + not_a_number + R"("abc")",
      R"(Unknown option: "--bad")", R"(Missing required argument for "-d DIR")"},
     {}},
    // Quoting escapes in error texts.
    {{"-p", "\"\\\n\t\r\f\b"},
     {},
     {R"(Error while parsing option "-p \"\\\n\t\r\f\b": )" + not_a_number +
      R"("\"\\\n\t\r\f\b")"},
     {}},
};

class ParseTest : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseTest, GivesOptionsErrorsAndArguments) {
    const parse_case& c = GetParam();
    const parse_result result = parse_opts(c.args, cli_options);
    EXPECT_EQ(result.opts, c.expected);
    // No expected errors means errors must be absent (no value), not an empty list.
    if (c.errors.empty()) {
        EXPECT_FALSE(result.errors.has_value());
    } else {
        EXPECT_EQ(result.errors, c.errors);
    }
    EXPECT_EQ(result.arguments, c.arguments);
}

// ValuesIn makes one test per row of parse_cases.
INSTANTIATE_TEST_SUITE_P(ArgumentLists, ParseTest, ::testing::ValuesIn(parse_cases));

// Leading or trailing blanks, a lone sign, a double sign, a decimal point and non-ASCII digits are
// all refused. A long run of digits is out of range, but a stray letter makes the same text "not a
// whole number", so the form is judged before the range.
TEST(ParsePortTest, RejectsEverythingButASignedDecimalInt32) {
    const std::pair<const char*, std::string> rejected[] = {
        {"", not_a_number + R"("")"},
        {"+", not_a_number + R"("+")"},
        {"-", not_a_number + R"("-")"},
        {" 25", not_a_number + R"(" 25")"},
        {"25 ", not_a_number + R"("25 ")"},
        {"2.5", not_a_number + R"("2.5")"},
        {"+-1", not_a_number + R"("+-1")"},
        {"\xD9\xA2", not_a_number + "\"\xD9\xA2\""},  // ARABIC-INDIC DIGIT TWO
        {"99999999999999999999999x", not_a_number + R"("99999999999999999999999x")"},
        {"-2147483649", out_of_range + R"("-2147483649")"},
        {"99999999999999999999999", out_of_range + R"("99999999999999999999999")"},
    };
    for (const auto& [text, message] : rejected) {
        try {
            parse_port(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& failure) {
            EXPECT_EQ(failure.what(), message);
        }
    }
}

// append_emails creates the list when there is none and keeps duplicates in order.
TEST(AppendEmailsTest, AppendsToAbsentOrEarlierValues) {
    options opts;
    append_emails(opts, {"a"});
    EXPECT_EQ(opts.email, strings{"a"});
    append_emails(opts, {"b", "a"});
    EXPECT_EQ(opts.email, (strings{"a", "b", "a"}));
}

TEST(HelpSummaryTest, IsTheOptionTableInThreeColumns) {
    const std::string expected =
        "  -d, --dir DIR                       Path to folder with haproxy.log. Uses env variable "
        "LOGDIR if not set. Defaults to ./  if neither are set\n"
        "  -e, --email EMAIL                   email address that results will be sent to, "
        "specify multiple times to add multiple emails to send to. Uses env variable MAILTO if "
        "not set (emails seperated by :)\n"
        "  -c, --customer CUSTOMER             optionally provide a customer ID which will be "
        "included in the email text\n"
        "  -D, --date DATE                     date to look at logs for. Example: "
        "'22/Feb/2022'. Leave out to default to yesterdays date\n"
        "  -n, --noemail                       Output results and dont send an email\n"
        "  -H, --host HOST          localhost  Optionally provide SMTP server host (default: "
        "localhost)\n"
        "  -p, --port PORT          25         Optionally provice SMTP port (default: 25)\n"
        "  -h, --help";
    EXPECT_EQ(help_summary(cli_options), expected);
    // The summary that parse_opts returns with -h is the same text as help_summary.
    EXPECT_EQ(parse_opts({"-h"}, cli_options).summary, expected);
}

// With no entry that shows a default, the default column goes away.
TEST(HelpSummaryTest, LeavesOutTheDefaultColumnWhenNoEntryHasOne) {
    // The third entry has a default text but is a flag, and a flag shows no default. The first
    // column is padded to the widest entry, "-o, --out FILE" (14 characters) plus two blanks, so
    // "-a, --all" gets 7 blanks after it; an entry with no description gets no trailing padding.
    const cli_option table[] = {
        {"-a", "--all", "Everything", "", [](options&, std::string_view) {}},
        {"-o", "--out FILE", "Where to write", "", [](options&, std::string_view) {}},
        {"-q", "--quiet", "", "ignored: a flag shows no default",
         [](options&, std::string_view) {}},
    };
    EXPECT_EQ(help_summary(table),
              "  -a, --all       Everything\n"
              "  -o, --out FILE  Where to write\n"
              "  -q, --quiet");
}

// The raw waitpid status and everything the child wrote to standard output and standard error.
struct ended_process {
    int status;
    std::string out;
    std::string err;
};

// Reads until end of file (0) or an error (-1), so it returns only once every write end of the
// pipe is closed.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

// Runs `body` in a child whose standard output and error go to pipes.
template <class Body>
ended_process in_child(Body body) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    // The child's standard output and error go into the pipes, so the parent can read what err()
    // writes.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        body();
        // If body returns instead of ending the process, _Exit ends it with 99 without running
        // atexit handlers, so the status checks fail visibly.
        std::_Exit(99);  // body returned
    }
    ::close(out[1]);
    ::close(err[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);  // the texts are small enough to wait in the pipes
    ended_process ended{status, read_all(out[0]), read_all(err[0])};
    ::close(out[0]);
    ::close(err[0]);
    return ended;
}

// Texts are joined with blanks and end with a newline: {"one", "two"} gives "one two\n", and no
// texts give "\n".
TEST(ErrTest, WritesTheTextsAndEndsWithTheStatusAtOnce) {
    const std::pair<int, strings> cases[] = {
        {255, {"Unknown option: \"-x\"\nUnknown option: \"-y\""}},
        {0, {help_summary(cli_options)}},
        {3, {"one", "two"}},
        {4, {}},
    };
    const std::string expected_err[] = {
        "Unknown option: \"-x\"\nUnknown option: \"-y\"\n",
        help_summary(cli_options) + "\n",
        "one two\n",
        "\n",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ended_process ended = in_child([&] {
            // The child registers an exit handler that writes to standard error. The expected
            // error text lacks its words, so err() must end the process without running exit
            // handlers while still writing its own text.
            std::atexit([] { std::fputs("exit handlers ran", stderr); });
            err(cases[i].first, cases[i].second);
        });
        // A child killed by a signal stops the case here, before its exit status is read.
        ASSERT_TRUE(WIFEXITED(ended.status));
        EXPECT_EQ(WEXITSTATUS(ended.status), cases[i].first);
        EXPECT_EQ(ended.err, expected_err[i]);
        // Nothing goes to standard output, not even the help text with status 0.
        EXPECT_EQ(ended.out, "");
    }
}

}  // namespace
}  // namespace quillmark
