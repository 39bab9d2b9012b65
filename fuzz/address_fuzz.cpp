// Fuzzes the recipient reader: it never crashes, and whatever it accepts becomes a To header
// value of printable ASCII that reads back to the same address and adds no header line to the
// composed message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/unit/mime_decoding.h"
#include "quillmark/mail_address.h"
#include "quillmark/mail_message.h"

namespace {

// Aborting turns any broken promise into a crash that libFuzzer reports together with the input
// that caused it.
void check(bool condition) {
    if (!condition) std::abort();
}

// Whether char is signed or not, every byte outside 0x20 to 0x7e fails one of the two bounds, so
// any control or non-ASCII byte rejects the text.
bool is_printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

void check_composed(const quillmark::mail_address& to) {
    // Every field but the recipient is fixed, including a zero time point and a fixed message id,
    // so only the address can change the composed text.
    const quillmark::message_fields fields{"quenvar", "reports@example.org", to, "s", "b\n"};
    const quillmark::message_stamp stamp{std::chrono::system_clock::time_point{}, "<id@host>"};
    const std::string text = quillmark::compose_message(fields, stamp);
    const auto message = quillmark::testing::parse_message(text);
    check(message.headers.size() == 10);
    check(message.headers[2].first == "To");
    check(message.headers[2].second == quillmark::mailbox_header_value(to));
    // Each line ending in CRLF must stay within 998 bytes; any text after the last CRLF is not
    // measured.
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        check(end - start <= 998);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = quillmark::read_mail_address(text);
    if (!address) return 0;
    check(!address->addr_spec.empty() && is_printable_ascii(address->addr_spec));

    const std::string value = quillmark::mailbox_header_value(*address);
    check(is_printable_ascii(value));
    // Reading the written value back must give the same address as before.
    const auto again = quillmark::read_mail_address(value);
    check(again.has_value());
    check(again->addr_spec == address->addr_spec);
    // A value that starts with "=?" carries the display name as encoded words, so that name is
    // decoded before it is compared with the original.
    const bool encoded = value.starts_with("=?");
    check((encoded ? quillmark::testing::decode_header_words(again->display_name)
                   : again->display_name) == address->display_name);

    check_composed(*address);
    return 0;
}
