// Day texts: yesterday for fixed instants, reading lenient day texts, log file names, and the
// failure texts for day texts that name no day.
#include "quillmark/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmark {
namespace {

using namespace std::chrono;

// sys_days counts whole days of UTC since the epoch, so the instant built here never depends on
// the host's zone.
instant at(year_month_day day, hours h = hours{0}, minutes m = minutes{0},
           milliseconds ms = milliseconds{0}) {
    return sys_days{day} + h + m + ms;
}

// One row of the yesterday table: the instant passed in and the exact dd/MMM/YYYY text expected
// back.
struct yesterday_case {
    instant now;
    const char* expected;
};

TEST(YesterdayTest, IsTheUtcDayBeforeTheInstant) {
    // The rows hit both edges of a day: the first millisecond of 1 March and its last millisecond,
    // since 23h 59m plus 59999 ms is 23:59:59.999. They also cover every leap-year rule: 2024
    // divides by 4, 2000 by 400, 1900 by 100 but not 400, and 2023 divides by none. Further rows
    // cross a year change, pad year 22 to four digits as 0022 and write the five-digit year 10000
    // in full.
    const yesterday_case cases[] = {
        {at(2024y / March / 1), "29/Feb/2024"},
        {at(2024y / March / 1, hours{23}, minutes{59}, milliseconds{59999}), "29/Feb/2024"},
        {at(2023y / March / 1), "28/Feb/2023"},
        {at(2023y / March / 1, hours{23}, minutes{59}, milliseconds{59999}), "28/Feb/2023"},
        {at(2023y / January / 1, hours{12}), "31/Dec/2022"},
        {at(2024y / December / 31, hours{6}), "30/Dec/2024"},  // not the week-based 2025
        {at(2022y / February / 23, hours{0}, minutes{0}, milliseconds{1}), "22/Feb/2022"},
        {at(2022y / February / 22, hours{23}, minutes{30}), "21/Feb/2022"},
        {at(2000y / March / 1), "29/Feb/2000"},
        {at(1900y / March / 1), "28/Feb/1900"},
        {at(year{22} / February / 23), "22/Feb/0022"},
        {at(year{10000} / January / 2), "01/Jan/10000"},
    };
    for (const auto& c : cases) {
        // The expected text is streamed out so that a failing row can be told apart, since rows
        // carry no index.
        EXPECT_EQ(get_yesterdays_date(c.now), c.expected) << c.expected;
    }
}

TEST(YesterdayTest, WritesEveryMonthWithItsEnglishAbbreviation) {
    const char* expected[] = {"01/Jan/2022", "01/Feb/2022", "01/Mar/2022", "01/Apr/2022",
                              "01/May/2022", "01/Jun/2022", "01/Jul/2022", "01/Aug/2022",
                              "01/Sep/2022", "01/Oct/2022", "01/Nov/2022", "01/Dec/2022"};
    // Day 2 of each month makes yesterday the 1st of that same month, so all twelve abbreviations
    // are checked without crossing a month boundary; m runs 1 to 12 and indexes expected with m -
    // 1.
    for (unsigned m = 1; m <= 12; ++m) {
        EXPECT_EQ(get_yesterdays_date(at(2022y / month{m} / 2)), expected[m - 1]);
    }
}

// The host's zone must not move the day: run with a zone 14 hours ahead of UTC, where the
// local clock already shows 23 Feb at 23:30 UTC on 22 Feb.
class FarTimeZoneTest : public ::testing::Test {
protected:
    // Any TZ already set is kept so that TearDown can put it back. tzset makes the C library read
    // the new TZ before localtime_r is called.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        ::setenv("TZ", "LINT-14", 1);  // POSIX form: needs no zone database
        ::tzset();
    }
    // Puts TZ back as it was: the saved value if there was one, or no TZ at all, so later tests
    // see the host's own zone.
    void TearDown() override {
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // An empty optional means TZ was unset, which is not the same as TZ set to an empty string.
    std::optional<std::string> saved_tz_;
};

TEST_F(FarTimeZoneTest, UtcDecidesYesterdayAndToday) {
    const std::time_t utc_2330 = system_clock::to_time_t(
        sys_days{2022y / February / 22} + hours{23} + minutes{30});
    std::tm local{};
    ASSERT_NE(::localtime_r(&utc_2330, &local), nullptr);
    // This guards the premise. If the zone did not take effect, the local day at 23:30 UTC on 22
    // Feb would not be the 23rd, and the test stops instead of passing without testing anything.
    ASSERT_EQ(local.tm_mday, 23) << "the zone is not ahead of UTC";

    // Locally it is already 23 Feb, so a result taken from the local day would be 22/Feb; 21/Feb
    // shows that UTC decides.
    EXPECT_EQ(get_yesterdays_date(at(2022y / February / 22, hours{23}, minutes{30})),
              "21/Feb/2022");
    // With today being 22 Feb in UTC, that day's own text names the live file.
    EXPECT_EQ(get_filename_from_date("22/Feb/2022", sys_days{2022y / February / 22}),
              "haproxy.log");

    // The clock-reading forms agree with the instant taken in UTC just before or just after.
    const instant before = utc_now();
    const std::string yesterday = get_yesterdays_date();
    const instant after = utc_now();
    // The clock may pass UTC midnight between the readings, so the result is accepted if it
    // matches yesterday of either instant around the call.
    EXPECT_TRUE(yesterday == get_yesterdays_date(before) ||
                yesterday == get_yesterdays_date(after))
        << yesterday;
}

TEST(DefaultDayTest, YesterdayNamesTheFileOfTodayAndTodayTheLiveFile) {
    const instant before = utc_now();
    // By the file name rule, yesterday's entries sit in the file named for the following day,
    // which is today. Yesterday of an instant 24 hours later is today, so its text names the live
    // file.
    const std::string from_yesterday = get_filename_from_date(get_yesterdays_date());
    const std::string from_today = get_filename_from_date(get_yesterdays_date(before + hours{24}));
    const instant after = utc_now();

    // Today is taken from before, in UTC, and formatted as haproxy.log-YYYYMMDD; 22 Feb 2022, for
    // example, gives haproxy.log-20220222.
    const year_month_day today{floor<days>(before)};
    char expected[32];
    std::snprintf(expected, sizeof expected, "haproxy.log-%04d%02u%02u",
                  static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                  static_cast<unsigned>(today.day()));
    // The exact names are checked only when both readings fall on one UTC day.
    if (floor<days>(before) == floor<days>(after)) {  // UTC midnight did not pass meanwhile
        EXPECT_EQ(from_yesterday, expected);
        EXPECT_EQ(from_today, "haproxy.log");
    }
    // This holds on either side of midnight, because yesterday's text is never today's.
    EXPECT_NE(from_yesterday, "haproxy.log");
}

// One row: a day text and the file name expected when today is 22 Feb 2022.
struct file_name_case {
    const char* day_text;
    const char* expected;
};

TEST(FileNameTest, NamesTheFileOfTheFollowingDayUnlessToday) {
    const sys_days today{2022y / February / 22};
    // The rows show the rule. Today's own text names haproxy.log, and any other day names
    // haproxy.log- followed by the next day as YYYYMMDD, days after today included. Thus
    // 31/Dec/2021 gives 20220101, 28/Feb/2020 gives 20200229 because 2020 is a leap year, and
    // 31/Dec/9999 gives the five-digit 100000101.
    const file_name_case cases[] = {
        {"22/Feb/2022", "haproxy.log"},
        {"21/Feb/2022", "haproxy.log-20220222"},
        {"23/Feb/2022", "haproxy.log-20220224"},
        {"31/Dec/2021", "haproxy.log-20220101"},
        {"28/Feb/2020", "haproxy.log-20200229"},
        {"29/Feb/2020", "haproxy.log-20200301"},
        {"28/Feb/2021", "haproxy.log-20210301"},
        {"31/Dec/2024", "haproxy.log-20250101"},
        {"29/Feb/2000", "haproxy.log-20000301"},
        // Lenient forms of one day, and today written leniently is still today.
        {"01/Feb/2022", "haproxy.log-20220202"},
        {"1/Feb/2022", "haproxy.log-20220202"},
        {"01/feb/2022", "haproxy.log-20220202"},
        {"01/FEB/2022", "haproxy.log-20220202"},
        {"01/February/2022", "haproxy.log-20220202"},
        {"01/february/2022", "haproxy.log-20220202"},
        {"01/FEBRUARY/2022", "haproxy.log-20220202"},
        {"22/february/02022", "haproxy.log"},
        {"22/Feb/000002022", "haproxy.log"},
        {"7/Jun/2022", "haproxy.log-20220608"},
        {"22/June/2022", "haproxy.log-20220623"},
        {"22/may/2022", "haproxy.log-20220523"},
        {"30/SEPTEMBER/2022", "haproxy.log-20221001"},
        {"01/Sep/2022", "haproxy.log-20220902"},
        // Short years are the years themselves, written back in at least four digits.
        {"22/Feb/22", "haproxy.log-00220223"},
        {"31/Dec/1", "haproxy.log-00020101"},
        {"1/Jan/1", "haproxy.log-00010102"},
        {"31/Dec/9999", "haproxy.log-100000101"},
        {"31/Dec/32766", "haproxy.log-327670101"},  // the largest year read
    };
    for (const auto& c : cases) {
        // Today is fixed, so the rows do not depend on the clock.
        EXPECT_EQ(get_filename_from_date(c.day_text, today), c.expected) << c.day_text;
    }
}

// One rejected text and the exact what() message expected for it.
struct rejected_case {
    std::string day_text;
    std::string message;
};

TEST(ReadDayTextTest, RejectsTextsThatNameNoDaySayingWhy) {
    const std::string p = "Cannot read day text ";
    // Messages come in two shapes. A reading failure gives the 1-based character where reading
    // stopped, then either the end of the text or what was expected with the rest of the text
    // quoted. A range failure names the value and its allowed range, such as 1 to 28 for February
    // in a common year. Mixed case is refused: "JUNe" stops at character 7 because "JUN" reads as
    // June, and a "/" is then missing. The year takes at most nine digits, so in
    // "22/Feb/2022000000" the year covers characters 8 to 16 and a "0" is left at character 17.
    const rejected_case cases[] = {
        {"", p + R"("" as dd/MMM/YYYY: the text ends at character 1, where the day of the month )"
                 "(one or two digits) should follow"},
        {"22/Feb/2022 ", p + R"("22/Feb/2022 " as dd/MMM/YYYY: at character 12 the end of the )"
                             R"(text was expected, but the rest reads " ")"},
        {" 22/Feb/2022", p + R"(" 22/Feb/2022" as dd/MMM/YYYY: at character 1 the day of the )"
                             R"(month (one or two digits) was expected, but the rest reads )"
                             R"(" 22/Feb/2022")"},
        {"22-Feb-2022", p + R"("22-Feb-2022" as dd/MMM/YYYY: at character 3 "/" was expected, )"
                            R"(but the rest reads "-Feb-2022")"},
        {"22/02/2022", p + R"("22/02/2022" as dd/MMM/YYYY: at character 4 an English month name )"
                           R"(was expected, but the rest reads "02/2022")"},
        {"22/Sept/2022", p + R"("22/Sept/2022" as dd/MMM/YYYY: at character 7 "/" was expected, )"
                             R"(but the rest reads "t/2022")"},
        {"22/fEB/2022", p + R"("22/fEB/2022" as dd/MMM/YYYY: at character 4 an English month )"
                            R"(name was expected, but the rest reads "fEB/2022")"},
        {"022/Feb/2022", p + R"("022/Feb/2022" as dd/MMM/YYYY: at character 3 "/" was )"
                             R"(expected, but the rest reads "2/Feb/2022")"},
        {"22/Junee/2022", p + R"("22/Junee/2022" as dd/MMM/YYYY: at character 8 "/" was )"
                              R"(expected, but the rest reads "e/2022")"},
        {"22/JUNe/2022", p + R"("22/JUNe/2022" as dd/MMM/YYYY: at character 7 "/" was )"
                             R"(expected, but the rest reads "e/2022")"},
        {"31/Feb/2022", p + R"("31/Feb/2022" as dd/MMM/YYYY: the day of the month 31 is outside )"
                            "1 to 28 in February 2022"},
        {"29/Feb/2023", p + R"("29/Feb/2023" as dd/MMM/YYYY: the day of the month 29 is outside )"
                            "1 to 28 in February 2023"},
        {"29/Feb/1900", p + R"("29/Feb/1900" as dd/MMM/YYYY: the day of the month 29 is outside )"
                            "1 to 28 in February 1900"},
        {"31/Apr/2022", p + R"("31/Apr/2022" as dd/MMM/YYYY: the day of the month 31 is outside )"
                            "1 to 30 in April 2022"},
        {"00/Feb/2022", p + R"("00/Feb/2022" as dd/MMM/YYYY: the day of the month 0 is outside )"
                            "1 to 28 in February 2022"},
        {"32/Jan/2022", p + R"("32/Jan/2022" as dd/MMM/YYYY: the day of the month 32 is outside )"
                            "1 to 31 in January 2022"},
        {"22/Feb/0", p + R"("22/Feb/0" as dd/MMM/YYYY: the year 0 is outside 1 to 32766)"},
        {"22/Feb/000000000", p + R"("22/Feb/000000000" as dd/MMM/YYYY: the year 0 is outside )"
                                 "1 to 32766"},
        {"22/Feb/32767", p + R"("22/Feb/32767" as dd/MMM/YYYY: the year 32767 is outside )"
                             "1 to 32766"},
        {"22/Feb/999999999", p + R"("22/Feb/999999999" as dd/MMM/YYYY: the year 999999999 is )"
                                 "outside 1 to 32766"},
        {"22/Feb/-2022", p + R"("22/Feb/-2022" as dd/MMM/YYYY: at character 8 the year (one to )"
                             R"(nine digits) was expected, but the rest reads "-2022")"},
        {"22/Feb/2022000000", p + R"("22/Feb/2022000000" as dd/MMM/YYYY: at character 17 the )"
                                  R"(end of the text was expected, but the rest reads "0")"},
        {"22/Feb", p + R"("22/Feb" as dd/MMM/YYYY: the text ends at character 7, where "/" )"
                       "should follow"},
        {"22/Feb/", p + R"("22/Feb/" as dd/MMM/YYYY: the text ends at character 8, where the )"
                        "year (one to nine digits) should follow"},
        {"22/", p + R"("22/" as dd/MMM/YYYY: the text ends at character 4, where an English )"
                    "month name should follow"},
        // Control characters are escaped so that the message stays on one line.
        {"22/Feb/2022\n", p + R"("22/Feb/2022\n" as dd/MMM/YYYY: at character 12 the end of )"
                              R"(the text was expected, but the rest reads "\n")"},
        {std::string("22/Feb/2022\0", 12),
         p + R"("22/Feb/2022\x00" as dd/MMM/YYYY: at character 12 the end of the text was )"
             R"(expected, but the rest reads "\x00")"},
        {"22/\"Feb\\", p + R"("22/\"Feb\\" as dd/MMM/YYYY: at character 4 an English month )"
                           R"(name was expected, but the rest reads "\"Feb\\")"},
        // Only ASCII digits count: these are full-width digits.
        {"\uff12\uff12/Feb/2022", p + "\"\uff12\uff12/Feb/2022\" as dd/MMM/YYYY: at character 1 "
                                      "the day of the month (one or two digits) was expected, "
                                      "but the rest reads \"\uff12\uff12/Feb/2022\""},
    };
    for (const auto& c : cases) {
        try {
            // The same today as in the file name table; every message here comes from reading the
            // text itself.
            get_filename_from_date(c.day_text, sys_days{2022y / February / 22});
            // Reaching this line means the text was accepted; the failure names it, and the loop
            // goes on to the next row.
            ADD_FAILURE() << "read: " << c.day_text;
        } catch (const std::invalid_argument& failure) {
            // Only std::invalid_argument is caught, so any other exception ends the test as an
            // error.
            EXPECT_EQ(failure.what(), c.message);
        }
    }
}

// Every day text that yesterday can write reads back as that very day.
TEST(ReadDayTextTest, ReadsBackWhatYesterdayWrites) {
    // The spans cover all of year 1, the February rules and century turns of 1900 and 2000, and
    // December of 32766, the largest year read.
    const year_month_day spans[][2] = {
        {year{1} / January / 1, year{1} / December / 31},
        {1899y / December / 1, 1901y / March / 31},
        {1999y / December / 1, 2001y / March / 31},
        {year{32766} / December / 1, year{32766} / December / 31},
    };
    for (const auto& span : spans) {
        for (sys_days d{span[0]}; d <= sys_days{span[1]}; d += days{1}) {
            // Yesterday of the midnight that follows day d is day d itself, so this is the text
            // for d.
            const std::string text = get_yesterdays_date(d + days{1});
            // read_day_text gives a calendar date; converting it to sys_days lets it compare with
            // d as a count of days.
            EXPECT_EQ(sys_days{read_day_text(text)}, d) << text;
        }
    }
}

}  // namespace
}  // namespace quillmark
