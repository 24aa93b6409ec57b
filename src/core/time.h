// Wall-clock text forms: RFC 3339 timestamps and HTTP dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlino {

// Wall-clock instants to the millisecond: the range covers every four-digit year, and two instants
// compare without overflow. Mixing them with nanosecond time points (system_clock::now()) would
// bring the narrow range back, so take the current time from wall_now().
using SystemTime = std::chrono::sys_time<std::chrono::milliseconds>;

SystemTime wall_now();

// A duration in whole milliseconds, truncated; zero when negative.
constexpr std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The instants a nanosecond system_clock time point holds, to the millisecond: from
// 1677-09-21T00:12:43.146Z to 2262-04-11T23:47:16.854Z. Instants read from outside (permits,
// tokens, dates in headers) may lie anywhere in years 0001-9999.
inline constexpr SystemTime kClockMin =
    std::chrono::ceil<std::chrono::milliseconds>(std::chrono::sys_time<std::chrono::nanoseconds>::min());
inline constexpr SystemTime kClockMax =
    std::chrono::floor<std::chrono::milliseconds>(std::chrono::sys_time<std::chrono::nanoseconds>::max());

constexpr bool within_clock_range(SystemTime t) { return t >= kClockMin && t <= kClockMax; }

// The one conversion of outside instants into a duration: both clamped to the clock's range, the
// time from `from` to `to` saturating at the largest nanosecond count; zero when `to` is not later.
std::chrono::nanoseconds time_between(SystemTime from, SystemTime to);

// The one conversion of a service's number into a duration: saturating at the longest permit life
// (86,400 s), so that no number overflows an instant. NaN and negative values give zero.
inline constexpr std::chrono::seconds kMaxServiceDuration{86400};
std::chrono::nanoseconds service_duration_ms(std::uint64_t milliseconds);
std::chrono::nanoseconds service_duration_secs(std::uint64_t seconds);
std::chrono::nanoseconds service_duration_secs(double seconds);

// "2024-05-01T12:34:56.789Z": UTC with milliseconds (finer parts are dropped).
std::string format_rfc3339(SystemTime time);
// "2024-05-01T12:34:56.789+00:00": UTC with the offset written out; the fraction is left out when
// it is zero.
std::string format_rfc3339_offset(SystemTime time);
// An RFC 3339 date-time with "Z" or a numeric offset and any number of fraction digits (kept to
// milliseconds). Leap seconds (":60") are refused.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// An HTTP date in the RFC 2822 form ("Sun, 06 Nov 1994 08:49:37 GMT", also numeric zones and an
// omitted day name or seconds). A day name that does not match the date is refused.
std::optional<SystemTime> parse_http_date(std::string_view text);

}  // namespace parlino
