// Fuzzes reading day texts: no input crashes the reader, a rejection is one line that quotes
// the text, and an accepted text names a real day that yesterday's writer reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillmark/dates.h"

namespace {

using namespace std::chrono;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    year_month_day day;
    try {
        day = quillmark::read_day_text(text);
    } catch (const std::invalid_argument& failure) {
        const std::string_view message = failure.what();
        check(message.starts_with("Cannot read day text \""));
        check(message.find_first_of("\n\r") == std::string_view::npos);
        return 0;
    }
    check(day.ok());
    check(day.year() >= year{1});
    check(text.size() <= 2 + 1 + 9 + 1 + 9);

    // The written form of the day reads back as the same day.
    const sys_days named{day};
    const std::string written = quillmark::get_yesterdays_date(named + days{1});
    check(sys_days{quillmark::read_day_text(written)} == named);

    // The day itself is today's live file; any other day names the file of the following day.
    check(quillmark::get_filename_from_date(text, named) == "haproxy.log");
    const std::string name = quillmark::get_filename_from_date(text, named + days{1});
    check(name.starts_with("haproxy.log-") && name.size() >= 20);
    return 0;
}
