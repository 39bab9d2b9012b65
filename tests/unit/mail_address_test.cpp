// Reading a recipient text as one address, and the To header value made from it.
#include "quillmark/mail_address.h"

#include <gtest/gtest.h>

#include <string>

#include "mime_decoding.h"
#include "quillmark/mail_message.h"

namespace quillmark {
namespace {

// One accepted input with its expected display name, addr-spec and rendered To value.
struct accepted_case {
    std::string text;
    std::string display_name;
    std::string addr_spec;
    std::string header_value;
};

TEST(MailAddress, AcceptsOneAddressAndRendersIt) {
    // The cases show the rendering rules. A name holding ',' or '.' is quoted, non-ASCII names
    // become utf-8 B encoded words, and an empty quoted name leaves the bare addr-spec.
    const accepted_case cases[] = {
        {"jane@example.com", "", "jane@example.com", "jane@example.com"},
        {"  jane@example.com  ", "", "jane@example.com", "jane@example.com"},
        {"root", "", "root", "root"},
        {"<root>", "", "root", "root"},
        {"<jane@example.com>", "", "jane@example.com", "jane@example.com"},
        {"< jane@example.com >", "", "jane@example.com", "jane@example.com"},
        {"Jane Doe <jane@example.com>", "Jane Doe", "jane@example.com",
         "Jane Doe <jane@example.com>"},
        {"Jane   Doe<jane@example.com>", "Jane Doe", "jane@example.com",
         "Jane Doe <jane@example.com>"},
        {"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane@example.com",
         "\"Doe, Jane\" <jane@example.com>"},
        {"J. Doe <j@example.org>", "J. Doe", "j@example.org", "\"J. Doe\" <j@example.org>"},
        {"\"a \\\"b\\\" c\\\\\" <x@y>", "a \"b\" c\\", "x@y", "\"a \\\"b\\\" c\\\\\" <x@y>"},
        {"\"\" <x@y>", "", "x@y", "x@y"},
        {"Jörg Müller <jm@example.de>", "Jörg Müller", "jm@example.de",
         "=?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <jm@example.de>"},
        {"\"Zoë\" <z@example.de>", "Zoë", "z@example.de", "=?utf-8?B?Wm/Dqw==?= <z@example.de>"},
        // Looks like an encoded word: quoted so that no reader decodes it.
        {"=?utf-8?q?x?= <a@b>", "=?utf-8?q?x?=", "a@b", "\"=?utf-8?q?x?=\" <a@b>"},
        {"\"first last\"@example.com", "", "\"first last\"@example.com",
         "\"first last\"@example.com"},
        {"user+tag@[192.0.2.1]", "", "user+tag@[192.0.2.1]", "user+tag@[192.0.2.1]"},
        {"pm@[IPv6:2001:db8::1]", "", "pm@[IPv6:2001:db8::1]", "pm@[IPv6:2001:db8::1]"},
        {"o'hara.x-y@mail.example.com", "", "o'hara.x-y@mail.example.com",
         "o'hara.x-y@mail.example.com"},
    };
    for (const accepted_case& c : cases) {
        // Labels any failure with the input being checked.
        SCOPED_TRACE(c.text);
        const auto address = read_mail_address(c.text);
        // An ASSERT inside the loop ends the whole test at the first refused case.
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->display_name, c.display_name);
        EXPECT_EQ(address->addr_spec, c.addr_spec);
        EXPECT_EQ(mailbox_header_value(*address), c.header_value);
    }
}

TEST(MailAddress, RefusesAnythingButExactlyOneAddress) {
    // Refusal cases: empty or blank text, lists and groups, unbalanced brackets or quotes, bad dot
    // placement, comments, non-ASCII in the address, control bytes including CR, LF and NUL, and
    // an address over the length limit.
    const std::string cases[] = {
        "",
        "   ",
        "a@b, c@d",
        "a@b; c@d",
        "a@b c@d",
        "Jane <a@b> <c@d>",
        "<a@b> trailing",
        "team: a@b;",
        "Jane Doe",
        "Jane <a@b",
        "Jane a@b>",
        "\"Jane <a@b>",
        "<>",
        "Jane <>",
        "\"x y\"",
        "a@b@c",
        "a@",
        "@b",
        "a..b@c",
        ".a@b",
        "a.@b",
        "a@b.",
        "a@[b",
        "a@[b]c",
        "(comment) a@b",
        "a@b (comment)",
        "jörg@example.de",
        "a@exämple.de",
        "J\xff <a@b>",
        "a@b\r\nBcc: evil@example.com",
        "Jane\n<a@b>",
        "a@b\r",
        std::string("a@b\0c", 5),
        "a\t@b",
        "Jane\x7f <a@b>",
        std::string(250, 'a') + "@b.cd",
    };
    for (const std::string& text : cases) {
        // Quoting keeps CR, LF and NUL in a case from breaking the trace output.
        SCOPED_TRACE(quoted_for_message(text));
        EXPECT_FALSE(read_mail_address(text).has_value());
    }
}

TEST(MailAddress, LongestAcceptedAddressFitsAnSmtpPath) {
    // A 64-octet local part plus '@' plus 189 octets gives 254 octets, which is accepted. One more
    // octet is refused.
    const std::string longest = std::string(64, 'a') + "@" + std::string(189, 'b');
    ASSERT_EQ(longest.size(), 254u);
    EXPECT_TRUE(read_mail_address(longest).has_value());
    EXPECT_FALSE(read_mail_address(longest + "b").has_value());
}

// Renders each address, reads the result back, and checks the same addr-spec and display name come
// out.
TEST(MailAddress, RenderedHeaderValueReadsBackToTheSameAddress) {
    const std::string texts[] = {
        "Jane Doe <jane@example.com>",
        "\"Doe, Jane \\\"JD\\\"\" <jane@example.com>",
        "Jörg Müller <jm@example.de>",
        "\"" + std::string(200, 'x') + " y\" <x@y>",
        std::string(120, 'x') + " <x@y>",
        "日本語の名前がとても長い場合でも大丈夫ですか、それともだめですか <u@example.jp>",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto address = read_mail_address(text);
        ASSERT_TRUE(address.has_value());
        const std::string value = mailbox_header_value(*address);
        const auto again = read_mail_address(value);
        ASSERT_TRUE(again.has_value()) << value;
        EXPECT_EQ(again->addr_spec, address->addr_spec);
        // rfind with position 0 only tests whether value starts with "=?".
        const bool encoded = value.rfind("=?", 0) == 0;
        // An encoded name reads back as its encoded words, so it is decoded before the comparison.
        EXPECT_EQ(encoded ? testing::decode_header_words(again->display_name) : again->display_name,
                  address->display_name);
    }
}

TEST(MailAddress, QuotedForMessageKeepsTheTextOnOneLine) {
    // The text is wrapped in double quotes. A quote and a backslash get a backslash in front, and
    // CR, LF and non-ASCII bytes become \xNN.
    EXPECT_EQ(quoted_for_message("a\"b\\c\r\nd\xc3\xa9"), "\"a\\\"b\\\\c\\x0d\\x0ad\\xc3\\xa9\"");
}

}  // namespace
}  // namespace quillmark
