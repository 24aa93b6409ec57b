/*
 * Checks the conversion of instants to and from RFC 3339 and HTTP date text, and the saturating
 * duration between two instants. Formatting writes UTC with three fraction digits; both parsers
 * answer an empty optional for text they refuse. The parsers meet in the range test, where an HTTP
 * date and an RFC 3339 text of the same moment must give equal instants. The duration tests build
 * on the RFC 3339 parser to name their instants.
 */
#include "core/time.h"

#include <algorithm>

#include <date/date.h>
#include <gtest/gtest.h>

namespace parlino {
namespace {

using namespace std::chrono;

// 2024-02-29T23:59:58.250Z
const SystemTime kLeapDay = sys_days{2024y / February / 29} + 23h + 59min + 58s + 250ms;

// The closing sweep steps by 97 days, one hour and 7 ms, so the date and the time of day both
// shift from sample to sample.
TEST(Time, FormatsUtcWithMilliseconds) {
  EXPECT_EQ(format_rfc3339(kLeapDay), "2024-02-29T23:59:58.250Z");
  EXPECT_EQ(format_rfc3339(SystemTime{} + 1ms), "1970-01-01T00:00:00.001Z");
  // A negative count has to round down to the previous day. Rounding towards zero would leave
  // 1970-01-01 with a negative time of day.
  EXPECT_EQ(format_rfc3339(SystemTime{} - 1ms), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parse_rfc3339(format_rfc3339(kLeapDay)), kLeapDay);
  EXPECT_EQ(format_rfc3339(sys_days{year{0} / January / 1}), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339(sys_days{year{10000} / January / 1} - 1ms), "9999-12-31T23:59:59.999Z");
  // Every instant reads as the calendar library writes it, across the four-digit years and beyond.
  for (SystemTime t = sys_days{year{-2} / January / 1}; t < sys_days{year{10002} / January / 1};
       t += 86'400'000ms * 97 + 3'600'007ms)
    ASSERT_EQ(format_rfc3339(t), date::format("%FT%TZ", t));
}

TEST(Time, ParsesRfc3339) {
  struct Case {
    std::string_view text;
    SystemTime expected;
  };
  // An offset is subtracted to reach UTC: 01:29:58.250 on March 1 at +01:30 is 23:59:58.250 the
  // day before. Digits past the millisecond are cut and not rounded, so .250999 reads as 250 ms,
  // and .25 means 250 ms, not 25.
  for (const auto& c : {Case{"2024-02-29T23:59:58.25Z", kLeapDay}, Case{"2024-02-29t23:59:58.250999z", kLeapDay},
                        Case{"2024-03-01T01:29:58.250+01:30", kLeapDay}, Case{"2024-02-29T20:59:58.25-03:00", kLeapDay},
                        Case{"2024-02-29T23:59:58Z", kLeapDay - 250ms}}) {
    EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  }
  // Refusals cover days the calendar lacks, hour 24, second 60, a missing zone, a dot without
  // digits, an offset without its colon, a one-digit month and a trailing space.
  for (std::string_view bad : {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-02-29T24:00:00Z",
                               "2024-02-29T23:59:60Z", "2024-02-29T23:59:58", "2024-02-29 23:59:58Z",
                               "2024-02-29T23:59:58.Z", "2024-02-29T23:59:58+0100", "2024-2-29T23:59:58Z",
                               "2024-02-29T23:59:58Z ", "2024-02-29T23:59:58+24:00"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

// Instants far from 1970 (beyond the ±292 years of a nanosecond count) keep their place and order.
TEST(Time, HoldsEveryFourDigitYear) {
  // Keep the list ascending, since each instant is compared with the one before it. The second
  // entry lies one millisecond below kClockMin, and the fifth lies past kClockMax.
  const std::string_view ordered[] = {"0001-01-01T00:00:00Z", "1677-09-21T00:12:43.145Z", "1970-01-01T00:00:00Z",
                                      "2262-04-11T23:47:16.854Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59.999Z"};
  std::optional<SystemTime> previous;
  for (auto text : ordered) {
    const auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    // Text of 20 characters has no fraction, so its Z is replaced by .000Z to match what the
    // formatter writes.
    EXPECT_EQ(format_rfc3339(*t), text.size() == 20 ? std::string(text.substr(0, 19)) + ".000Z" : std::string(text));
    if (previous) {
      EXPECT_LT(*previous, *t) << text;
    }
    previous = t;
  }
  EXPECT_LT(wall_now(), *parse_rfc3339("9999-12-31T23:59:59Z"));
  EXPECT_GT(wall_now(), *parse_rfc3339("0001-01-01T00:00:00Z"));
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z"), SystemTime{sys_days{9999y / December / 31}} + 23h + 59min + 59s);
  EXPECT_EQ(parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT"), parse_rfc3339("9999-12-31T23:59:59Z"));
  EXPECT_EQ(parse_http_date("Mon, 01 Jan 0001 00:00:00 GMT"), parse_rfc3339("0001-01-01T00:00:00Z"));
  EXPECT_EQ(format_rfc3339(*parse_http_date("Sat, 12 Apr 2262 00:00:00 GMT")), "2262-04-12T00:00:00.000Z");
}

// Durations between instants read from outside saturate at the clock's range, never wrap.
TEST(Time, TimeBetweenSaturates) {
  const auto at = [](std::string_view text) { return *parse_rfc3339(text); };
  // The ends are whole milliseconds inside the signed 64-bit nanosecond range: the lower one is
  // rounded up from .145224192 to .146, the upper one down from .854775807 to .854.
  EXPECT_EQ(format_rfc3339(kClockMin), "1677-09-21T00:12:43.146Z");
  EXPECT_EQ(format_rfc3339(kClockMax), "2262-04-11T23:47:16.854Z");
  EXPECT_EQ(time_between(kLeapDay, kLeapDay + 1500ms), 1500ms);
  // A later start gives zero, not a negative duration.
  EXPECT_EQ(time_between(kLeapDay + 1500ms, kLeapDay), 0ns);
  struct Case {
    std::string_view instant;
    bool in_range;
  };
  for (const Case& c : {Case{"0001-01-01T00:00:00Z", false}, Case{"1677-09-21T00:00:00Z", false},
                        Case{"1677-09-21T00:12:43.146Z", true}, Case{"2262-04-11T23:47:16Z", true},
                        Case{"2262-04-12T00:00:00Z", false}, Case{"9072-12-17T10:30:00Z", false},
                        Case{"9999-12-31T23:59:59Z", false}}) {
    SCOPED_TRACE(c.instant);
    const SystemTime t = at(c.instant);
    EXPECT_EQ(within_clock_range(t), c.in_range);
    const SystemTime held = std::clamp(t, kClockMin, kClockMax);
    // An instant outside the range has to count as the nearer end of it, whether it is the start
    // or the end of the duration.
    EXPECT_EQ(time_between(kLeapDay, t), time_between(kLeapDay, held));
    EXPECT_EQ(time_between(t, kLeapDay), time_between(held, kLeapDay));
    EXPECT_EQ(time_between(kLeapDay, t) > 0ns, t > kLeapDay);
  }
  // The whole range is longer than a nanosecond count holds.
  EXPECT_EQ(time_between(at("0001-01-01T00:00:00Z"), at("9999-12-31T23:59:59Z")), nanoseconds::max());
  // Both ends are in range, yet they lie about 584 years apart, twice what the count holds.
  EXPECT_EQ(time_between(kClockMin, kClockMax), nanoseconds::max());
}

TEST(Time, ParsesHttpDates) {
  const SystemTime expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  // Named and numeric zones are both applied: 03:49:37 EST is five hours behind UTC, and 09:49:37
  // +0100 one hour ahead, so both give 08:49:37.
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 +0000",
                                "Sun, 06 Nov 1994 09:49:37 +0100", "Sun, 06 Nov 1994 03:49:37 EST", "  sun, 06 nov 1994 08:49:37 UT "}) {
    EXPECT_EQ(parse_http_date(text), expected) << text;
  }
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49 GMT"), expected - 37s);
  // The day name belongs to the written date even when the zone moves it across midnight.
  EXPECT_EQ(parse_http_date("Mon, 07 Nov 1994 00:49:37 +1600"), expected);
  // November 6, 1994 was a Sunday, so a wrong day name refuses an otherwise good date. Offsets of
  // 24 hours or more are refused too.
  for (std::string_view bad : {"", "Mon, 06 Nov 1994 08:49:37 GMT", "Sun 06 Nov 1994 08:49:37 GMT",
                               "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 XYZ", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun, 06 Nov 1994 08:49:37 GMT x", "120",
                               "Fri, 31 Dec 9999 23:59 -3200", "Sun, 06 Nov 1994 08:49:37 +2400"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace parlino
