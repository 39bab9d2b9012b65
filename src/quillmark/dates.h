// Which day a run reports on, and the name of the log file that holds a day. All in UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillmark {

using instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The clock the run reads: the wall clock, in UTC, to the millisecond.
instant utc_now();

// Day text ("dd/MMM/YYYY", English month abbreviation) of the day before `now`'s UTC date.
std::string get_yesterdays_date(instant now);
std::string get_yesterdays_date();  // reads utc_now()

// Reads a day text by the lenient rules (1-2 day digits, month abbreviated or full in three
// letter cases, longest name wins, 1-9 year digits, year >= 1, the day must exist).
// Throws std::invalid_argument quoting the text and saying where and why it stopped fitting.
std::chrono::year_month_day read_day_text(std::string_view date_str);

// "haproxy.log" when `date_str` names `today`, else "haproxy.log-YYYYMMdd" of the day after.
// Throws as read_day_text does; the clock is not read then.
std::string get_filename_from_date(std::string_view date_str, std::chrono::sys_days today);
std::string get_filename_from_date(std::string_view date_str);  // today from utc_now()

}  // namespace quillmark
