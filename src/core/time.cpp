/*
 * Turns calendar text into millisecond instants and back, and narrows outside numbers and instants
 * to durations that fit a nanosecond count. Both parsers walk a Scanner from left to right, return
 * nothing at the first mismatch, and hand the collected fields to assemble(), which checks the
 * ranges and moves the written local time to UTC. Formatting goes the other way and writes UTC.
 * The duration functions share no state with the text ones; they limit a value before they convert
 * it, and that order is what prevents overflow.
 */
#include "core/time.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <date/date.h>

#include "core/text.h"

namespace parlino {
namespace {

using namespace std::chrono;

// A cursor over text for the small fixed-layout grammars below.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // The '\0' at the end is neither a digit nor a letter, so loops and tests on peek() stop there
  // without a check of their own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  // A mismatch leaves the position alone, so the caller may try another character next.
  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool take_any_of(std::string_view set) {
    if (done() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Exactly `min`..`max` decimal digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    // Digits read before a shortfall stay consumed, so callers give up on an empty result instead
    // of trying another form. They ask for at most four digits, which keeps `value` far from the
    // limits of int.
    std::size_t n = 0;
    int value = 0;
    while (n < max && !done() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  std::string_view word() {
    const std::size_t start = pos_;
    while (!done() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool skip_spaces() {
    const std::size_t start = pos_;
    while (!done() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};


// Builds the UTC instant from the written local fields. The offset is subtracted because it says
// how far local time is ahead: 12:00 at +02:00 is 10:00Z. The fields come from digits, so none is
// negative and the clock needs upper bounds alone; ymd.ok() refuses a month 13 or a 30 February.
std::optional<SystemTime> assemble(int year, int month, int day, int hour, int minute, int second, milliseconds fraction,
                                   minutes offset) {
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return SystemTime{date::sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} + fraction - offset;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The zone of an RFC 2822 date: a numeric offset or one of the named zones.
std::optional<minutes> http_zone(Scanner& in) {
  if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    in.take_any_of("+-");
    const auto hhmm = in.number(4, 4);
    if (!hhmm || *hhmm / 100 > 23 || *hhmm % 100 > 59) return std::nullopt;
    // The four digits are read as one number: "-0830" gives 830, so 8 * 60 + 30 = 510 minutes,
    // negated below.
    const minutes offset{(*hhmm / 100) * 60 + *hhmm % 100};
    return negative ? -offset : offset;
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  constexpr std::array<Named, 11> kNamed = {{{"GMT", 0}, {"UT", 0}, {"UTC", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                             {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}}};
  const std::string_view name = in.word();
  for (const auto& z : kNamed)
    if (parlino::text::equals_ignoring_ascii_case(name, z.name)) return hours{z.hours};
  return std::nullopt;
}

}  // namespace

SystemTime wall_now() { return floor<milliseconds>(system_clock::now()); }

std::string format_rfc3339(SystemTime time) {
  // Four-digit years are written by hand: the diagnostic log stamps every record with this.
  const auto day = floor<days>(time);
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // Other years do not fit the four places of the template, so the date library writes them.
  if (year < 0 || year > 9999) return date::format("%FT%TZ", time);
  // Flooring to the day leaves 0 to 86,399,999 ms even before 1970, so the cast to unsigned loses
  // nothing.
  auto ms = static_cast<unsigned>((time - day).count());
  std::string out = "0000-00-00T00:00:00.000Z";
  // Fills a field from its last digit backwards, so short values get leading zeros: 7 in width 2
  // becomes "07".
  auto put = [&](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  // The milliseconds go out before the division drops them. For 45,296,789 ms that is 789; the
  // remaining 45,296 s give 56, then 754 % 60 = 34, then 12, so 12:34:56.789.
  put(20, ms % 1000, 3);
  ms /= 1000;
  put(17, ms % 60, 2);
  put(14, ms / 60 % 60, 2);
  put(11, ms / 3600, 2);
  return out;
}

std::string format_rfc3339_offset(SystemTime time) {
  std::string text = format_rfc3339(time);
  if (!text.ends_with('Z')) return text;
  text.pop_back();
  // With the "Z" gone the text ends in the fraction, so a zero one is its last four characters.
  if (text.ends_with(".000")) text.resize(text.size() - 4);
  return text + "+00:00";
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  Scanner in(text);
  const auto year = in.number(4, 4);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.number(2, 2);
  if (!month || !in.take('-')) return std::nullopt;
  const auto day = in.number(2, 2);
  if (!day || !in.take_any_of("Tt")) return std::nullopt;
  const auto hour = in.number(2, 2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.number(2, 2);
  if (!minute || !in.take(':')) return std::nullopt;
  const auto second = in.number(2, 2);
  if (!second) return std::nullopt;

  milliseconds fraction{0};
  if (in.take('.')) {
    int digits = 0;
    int millis = 0;
    // peek() has seen a digit, so number(1, 1) cannot come back empty. Digits after the third are
    // read but dropped: ".1239" gives 123 ms.
    while (std::isdigit(static_cast<unsigned char>(in.peek()))) {
      const int d = *in.number(1, 1);
      if (digits < 3) millis = millis * 10 + d;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to milliseconds: ".5" has one digit, so 5 becomes 500.
    for (int i = digits; i < 3; ++i) millis *= 10;
    fraction = milliseconds{millis};
  }

  minutes offset{0};
  if (!in.take_any_of("Zz")) {
    if (in.peek() != '+' && in.peek() != '-') return std::nullopt;
    const bool negative = in.peek() == '-';
    in.take_any_of("+-");
    const auto off_hours = in.number(2, 2);
    if (!off_hours || !in.take(':')) return std::nullopt;
    const auto off_minutes = in.number(2, 2);
    if (!off_minutes || *off_hours > 23 || *off_minutes > 59) return std::nullopt;
    offset = minutes{*off_hours * 60 + *off_minutes};
    if (negative) offset = -offset;
  }
  // Leftover text, even a space, makes the whole timestamp invalid.
  if (!in.done()) return std::nullopt;
  return assemble(*year, *month, *day, *hour, *minute, *second, fraction, offset);
}

std::optional<SystemTime> parse_http_date(std::string_view text) {
  Scanner in(text);
  in.skip_spaces();
  std::optional<unsigned> weekday;
  if (std::isalpha(static_cast<unsigned char>(in.peek()))) {
    const std::string_view name = in.word();
    for (unsigned i = 0; i < kWeekdays.size(); ++i)
      if (parlino::text::equals_ignoring_ascii_case(name, kWeekdays[i])) weekday = i;
    if (!weekday || !in.take(',')) return std::nullopt;
    in.skip_spaces();
  }
  const auto day = in.number(1, 2);
  if (!day || !in.skip_spaces()) return std::nullopt;
  const std::string_view month_name = in.word();
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (parlino::text::equals_ignoring_ascii_case(month_name, kMonths[i])) month = static_cast<int>(i) + 1;
  if (month == 0 || !in.skip_spaces()) return std::nullopt;
  const auto year = in.number(4, 4);
  if (!year || !in.skip_spaces()) return std::nullopt;
  const auto hour = in.number(2, 2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.number(2, 2);
  if (!minute) return std::nullopt;
  // Starts at zero for a time without seconds. After a ":" the two digits are required, and a
  // failed read empties the value, which the next test refuses.
  std::optional<int> second = 0;
  if (in.take(':')) second = in.number(2, 2);
  if (!second || !in.skip_spaces()) return std::nullopt;
  const auto offset = http_zone(in);
  if (!offset) return std::nullopt;
  in.skip_spaces();
  if (!in.done()) return std::nullopt;

  const auto result = assemble(*year, month, *day, *hour, *minute, *second, milliseconds{0}, *offset);
  // The weekday is computed after assemble() has accepted the fields, because it has a meaning
  // just for a date that exists.
  if (!result || !weekday) return result;
  // The day name belongs to the written (local) date, not to the UTC one.
  const date::weekday written{date::sys_days{date::year{*year} / month / *day}};
  if (written.c_encoding() != *weekday) return std::nullopt;
  return result;
}

std::chrono::nanoseconds time_between(SystemTime from, SystemTime to) {
  // Both ends lie in the clock's range after this, so the subtraction below cannot overflow. Two
  // instants beyond the same limit, such as years 3000 and 4000, fall together and give zero.
  const SystemTime start = std::clamp(from, kClockMin, kClockMax);
  const SystemTime end = std::clamp(to, kClockMin, kClockMax);
  if (end <= start) return nanoseconds::zero();
  // Up to 584 years: a count of milliseconds, which a nanosecond count may not hold.
  constexpr auto longest = floor<milliseconds>(nanoseconds::max());
  const milliseconds span = end - start;
  // `longest` is 9,223,372,036,854 ms, the last whole millisecond that fits; from there on the
  // result is pinned to the maximum instead of being multiplied by a million.
  return span >= longest ? nanoseconds::max() : nanoseconds(span);
}

std::chrono::nanoseconds service_duration_ms(std::uint64_t milliseconds) {
  // The parameter hides the chrono type of the same name, hence the full qualification. The
  // minimum is taken while both values are unsigned: the largest 64-bit input becomes 86,400,000
  // ms, where casting first would make it -1.
  constexpr auto cap = static_cast<std::uint64_t>(std::chrono::milliseconds(kMaxServiceDuration).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(milliseconds, cap)));
}

std::chrono::nanoseconds service_duration_secs(std::uint64_t seconds) {
  // Capped before the signed cast for the same reason as the milliseconds.
  constexpr auto cap = static_cast<std::uint64_t>(kMaxServiceDuration.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, cap)));
}

std::chrono::nanoseconds service_duration_secs(double seconds) {
  // Written as a negated comparison because `>` is false for NaN, so NaN ends here too.
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
  // Catches infinity as well. Below the cap the product stays under 8.64e13, which fits 64 bits;
  // 0.5 gives 500,000,000 ns, and parts of a nanosecond are cut off.
  if (seconds >= static_cast<double>(kMaxServiceDuration.count())) return kMaxServiceDuration;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace parlino
