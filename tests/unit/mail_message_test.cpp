// Composing the message text: headers, their encodings and folding, the body's transfer
// encoding, and that no outside text can add a header line.
#include "quillmark/mail_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mime_decoding.h"

#ifndef QUILLMARK_VERSION
// Used for the expected User-Agent when the build defines no version.
#define QUILLMARK_VERSION "0.1.0"
#endif

namespace quillmark {
namespace {

using namespace std::chrono;
using testing::parsed_message;

// The exact headers, in order, that every composed message must carry. Any added line, such as an
// injected Bcc, breaks this list.
const std::vector<std::string> header_names = {
    "From", "Reply-To", "To", "Subject", "Date", "Message-ID", "MIME-Version",
    "Content-Type", "Content-Transfer-Encoding", "User-Agent"};

class MailMessage : public ::testing::Test {
protected:
    // to holds the display name then the addr-spec, as fields.to.display_name shows below. An
    // empty display name renders the bare address.
    message_fields fields{"quenvar", "reports@example.org", {"", "jane@example.com"},
                          "acme web1 Haproxy 5xx error counts for 22/Feb/2022",
                          "line one\nline two\n"};
    // A fixed time and Message-ID, so the whole text can be compared byte for byte.
    message_stamp stamp{system_clock::time_point(seconds(1797463526)),
                        "<1.2.3@mail.example.org>"};

    // The message, checked for what every message must be: CRLF lines of at most 998 octets
    // and exactly the expected headers, in order.
    parsed_message compose_checked() {
        const std::string text = compose_message(fields, stamp);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t lf = text.find('\n', start);
            EXPECT_NE(lf, std::string::npos) << "unterminated last line";
            // Stops the loop, because start would not move past a line with no LF.
            if (lf == std::string::npos) break;
            // The lf > start check comes first, so text[lf - 1] is never read before the current
            // line.
            EXPECT_TRUE(lf > start && text[lf - 1] == '\r') << "bare LF at " << lf;
            // lf - 1 - start is the line length without its CRLF.
            EXPECT_LE(lf - 1 - start, 998u);
            const std::string_view line(text.data() + start, lf - 1 - start);
            EXPECT_EQ(line.find('\r'), std::string_view::npos) << "bare CR in " << line;
            start = lf + 1;
        }
        // parse_message throws on a header line without ':', which fails the test.
        const parsed_message parsed = testing::parse_message(text);
        std::vector<std::string> names;
        for (const auto& [name, value] : parsed.headers) names.push_back(name);
        EXPECT_EQ(names, header_names);
        return parsed;
    }
};

TEST_F(MailMessage, PlainReportHasAllHeadersAndA7bitBody) {
    const std::string text = compose_message(fields, stamp);
    EXPECT_EQ(text,
              "From: quenvar\r\n"
              "Reply-To: reports@example.org\r\n"
              "To: jane@example.com\r\n"
              "Subject: acme web1 Haproxy 5xx error counts for 22/Feb/2022\r\n"
              "Date: Wed, 16 Dec 2026 23:25:26 +0000\r\n"
              "Message-ID: <1.2.3@mail.example.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "User-Agent: quillmark/" QUILLMARK_VERSION "\r\n"
              "\r\n"
              "line one\r\n"
              "line two\r\n");
}

TEST_F(MailMessage, SubjectIsKeptOrEncodedAndAlwaysReadsBack) {
    struct subject_case {
        std::string subject;
        bool encoded;
    };
    // A leading blank and blank-separated long words stay raw. CR, LF, tab, text shaped like an
    // encoded word, a 2000-octet word and invalid UTF-8 must all be encoded and read back exactly.
    const subject_case cases[] = {
        {" web1 Haproxy 5xx error counts for 22/Feb/2022", false},
        {"", false},
        {"Société Générale web1 Haproxy 5xx error counts for 22/Feb/2022", true},
        {"x\r\nBcc: victim@example.com", true},
        {"x\nBcc: victim@example.com", true},
        {"tab\there", true},
        {"=?utf-8?q?not_an_encoded_word?=", true},
        {std::string(30, 'w') + " " + std::string(60, 'x') + "  " + std::string(70, 'y'), false},
        {std::string(2000, 'z'), true},
        {std::string(300, 'a') + "日本語" + std::string(40, 'b') + "\xf0\x9f\x98\x80", true},
        {"bad utf-8 \xff\xfe here", true},
    };
    for (const subject_case& c : cases) {
        SCOPED_TRACE(quoted_for_message(c.subject));
        fields.subject = c.subject;
        const parsed_message message = compose_checked();
        const std::string value = *testing::header(message, "Subject");
        if (c.encoded) {
            // Tests that value starts with the utf-8 base64 encoded-word prefix.
            EXPECT_EQ(value.rfind("=?utf-8?B?", 0), 0u);
            EXPECT_EQ(testing::decode_header_words(value), c.subject);
        } else {
            EXPECT_EQ(value, c.subject);
        }
    }
}

TEST_F(MailMessage, LongHeadersFoldWithin78Characters) {
    fields.subject = "Ünïcödé " + std::string(200, 'u');
    fields.to = {"Ärger " + std::string(150, 'n'), "someone@example.com"};
    const std::string text = compose_message(fields, stamp);
    // Adding 2 keeps the CRLF of the last header line, so the loop below also measures that line.
    const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    for (std::size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        // Measured per physical line, so folded continuation lines must each fit in 78 characters
        // as well.
        EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
    }
    const parsed_message message = compose_checked();
    EXPECT_EQ(testing::decode_header_words(*testing::header(message, "Subject")), fields.subject);
    const std::string to = *testing::header(message, "To");
    EXPECT_EQ(testing::decode_header_words(to), fields.to.display_name + " <someone@example.com>");
}

TEST_F(MailMessage, DisplayNameFullOfQuotesStaysWithinTheLineLimit) {
    // Six hundred quote characters would double in length if backslash-quoted. The composer must
    // still keep every line within the limit and the name must read back intact.
    fields.to = {std::string(600, '"'), "q@example.com"};
    const parsed_message message = compose_checked();
    EXPECT_EQ(testing::decode_header_words(*testing::header(message, "To")),
              fields.to.display_name + " <q@example.com>");
}

TEST_F(MailMessage, DisplayNameCannotAddAHeaderLine) {
    // The reader refuses such a name; the composer must hold up even so.
    fields.to = {"Eve\r\nBcc: victim@example.com", "eve@example.com"};
    const parsed_message message = compose_checked();
    EXPECT_EQ(testing::decode_header_words(*testing::header(message, "To")),
              "Eve\r\nBcc: victim@example.com <eve@example.com>");
}

TEST_F(MailMessage, BodyIsQuotedPrintableWhen7bitWouldNotCarryIt) {
    // Each body holds at least one of these: a byte above 0x7F, a bare CR, a NUL, or a line over
    // 998 octets.
    const std::string cases[] = {
        "Zürich 3/10 (30%)\n",
        "bare\rCR inside\n",
        std::string(1200, 'x') + "\nshort\n",
        std::string("nul \0 byte\n", 11),
        "trailing blanks  \nand tab\t\nend = 1 \xff",
        std::string(75, 'y') + "=" + std::string(80, 'e') + "\xc3\xa9",
        ".\n..\nnon-ascii é\n",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(quoted_for_message(body));
        fields.body = body;
        const parsed_message message = compose_checked();
        EXPECT_EQ(*testing::header(message, "Content-Transfer-Encoding"), "quoted-printable");
        for (std::size_t start = 0, end; (end = message.body.find("\r\n", start)) !=
                                         std::string::npos;
             start = end + 2) {
            EXPECT_LE(end - start, 76u);
            // No encoded line may end in a blank.
            EXPECT_NE(message.body[end - 1], ' ');
        }
        // The composer ends the body with a line break when the input lacks one, so the expected
        // text adds it.
        const std::string expected = body.back() == '\n' ? body : body + "\n";
        EXPECT_EQ(testing::decode_quoted_printable(message.body), expected);
    }
}

TEST_F(MailMessage, BodyLineBreaksBecomeCrlf) {
    struct body_case {
        std::string body;
        std::string sent;
    };
    // An empty body stays empty and a missing final LF is added. An existing CRLF is not doubled,
    // and a 998-octet line still goes as 7bit because the limit is inclusive.
    const body_case cases[] = {
        {"", ""},
        {"a\nb", "a\r\nb\r\n"},
        {"a\r\nb\n\n", "a\r\nb\r\n\r\n"},
        {"head:\nerror_count/total_responses (error_percentage)\n",
         "head:\r\nerror_count/total_responses (error_percentage)\r\n"},
        {std::string(998, 'x') + "\n", std::string(998, 'x') + "\r\n"},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.body);
        fields.body = c.body;
        const parsed_message message = compose_checked();
        EXPECT_EQ(*testing::header(message, "Content-Transfer-Encoding"), "7bit");
        EXPECT_EQ(message.body, c.sent);
    }
}

TEST(MailMessageDate, IsRfc5322InUtc) {
    // Covers the epoch and a leap day.
    EXPECT_EQ(rfc5322_date(system_clock::time_point(seconds(0))),
              "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(rfc5322_date(system_clock::time_point(seconds(1709190309))),
              "Thu, 29 Feb 2024 07:05:09 +0000");
}

// One hundred stamps must all differ, start with '<' and end with the host after '@'.
TEST(MailMessageStamp, MessageIdsAreUniqueAndNameTheHost) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const message_stamp stamp = new_message_stamp("mail.example.org");
        EXPECT_EQ(stamp.message_id.front(), '<');
        EXPECT_TRUE(stamp.message_id.ends_with("@mail.example.org>")) << stamp.message_id;
        ids.insert(stamp.message_id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(MailMessageStamp, MailHostNameIsThePlainestNameThatIsADnsName) {
    // The cases show the choice. The canonical name wins when it is a valid DNS name, otherwise
    // the bare name when it is valid, otherwise "localhost".
    struct host_case {
        std::string bare;
        std::optional<std::string_view> canonical;  // nullopt: the resolver gave none
        std::string expected;
    };
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 gives 253 octets, the longest accepted name. name254 goes one
    // past it.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + label63.substr(2);
    const std::string name254 = name253 + "a";
    const std::vector<host_case> cases = {
        {"web1", "web1.example.org", "web1.example.org"},
        {"web1", "web1", "web1"},
        {"web_1", "web-1.example.org", "web-1.example.org"},  // the bare name is not needed
        {"web1", "web_1.example.org", "web1"},
        {"web1", "web1.example.org\r\nRSET", "web1"},
        {"web1", "", "web1"},
        {"web1", std::nullopt, "web1"},
        {"build-7.ci.example.org", std::nullopt, "build-7.ci.example.org"},
        {name253, std::nullopt, name253},
        {"web_1", std::nullopt, "localhost"},
        {"web_1", "web_1", "localhost"},
        {"web 1", std::nullopt, "localhost"},
        {"web1\r\nRSET", std::nullopt, "localhost"},
        {"", std::nullopt, "localhost"},  // gethostname failed
        {"-web1", std::nullopt, "localhost"},
        {"web1-", std::nullopt, "localhost"},
        {"web1.", std::nullopt, "localhost"},
        {"web..example.org", std::nullopt, "localhost"},
        {label63 + "a", std::nullopt, "localhost"},
        {name254, std::nullopt, "localhost"},
    };
    for (const host_case& c : cases) {
        EXPECT_EQ(mail_host_name(c.bare, c.canonical), c.expected)
            << "bare \"" << c.bare << "\", canonical "
            << (c.canonical ? "\"" + std::string(*c.canonical) + "\"" : "none");
    }
}

TEST(MailMessageStamp, LocalHostNameIsAPlainDnsName) {
    const std::string name = local_mail_host_name();
    ASSERT_FALSE(name.empty());
    // Only letters, digits, dots and hyphens may appear.
    EXPECT_EQ(name.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"),
              std::string::npos);
}

}  // namespace
}  // namespace quillmark
