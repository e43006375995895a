/*
 * Converts between instants, counted in Unix seconds plus nanoseconds, and their calendar text.
 * Formatting splits the seconds into day and time of day and prints them through one shared
 * pattern helper. Parsing walks the text with a single position, checks the syntax first and the
 * field ranges after, and then subtracts the zone offset. Code that builds an instant keeps its
 * nanoseconds from 0 to 999999999, also before 1970, since comparison and the fraction text depend
 * on it.
 */
#include "base/time.h"

#include <chrono>
#include <cstdio>

namespace kestrune::base {
namespace {

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
};

constexpr int64_t kSecondsPerDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  // Rounds down where plain division rounds towards zero. Second -1 thus falls on day -1 with
  // 86399 seconds left, 23:59:59 on 31 December 1969, rather than on day 0 with a negative time.
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

CivilTime toCivil(int64_t seconds) {
  const int64_t days = floorDiv(seconds, kSecondsPerDay);
  const int64_t rest = seconds - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),      static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

// Fraction digits without trailing zeros, preceded by '.', or nothing at all.
std::string fraction(int32_t nanos) {
  if (nanos == 0) return {};
  // Room for the point, nine digits and the terminating NUL.
  char digits[11];
  std::snprintf(digits, sizeof digits, ".%09d", nanos);
  // Some digit is not zero here, so the trimming stops before it reaches the point: 120000000
  // gives ".12".
  std::string text(digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

std::string format(const char* pattern, Instant t) {
  const CivilTime c = toCivil(t.seconds);
  // A pattern must take one int and five unsigned values, in the order of the fields passed below.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buffer;
}

Error parseError(std::string_view text) {
  return Error("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid syntax",
               ErrorKind::InvalidInput);
}

}  // namespace

Instant now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return {floorDiv(ns, 1'000'000'000),
          static_cast<int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000)};
}

std::string formatRFC3339(Instant t) {
  std::string text = format("%04d-%02u-%02uT%02u:%02u:%02u", t);
  text += fraction(t.nanos);
  text += 'Z';
  return text;
}

std::string formatLogStamp(Instant t) {
  return format("%04d/%02u/%02u %02u:%02u:%02u", t);
}

Result<Instant> parseRFC3339(std::string_view text) {
  size_t pos = 0;
  const auto number = [&](size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  const auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return fail(parseError(text));
  }
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100000000 ns, so ".25" gives 200000000 + 50000000. Digits after the
      // ninth are read but dropped without rounding.
      if (digits < 9) nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail(parseError(text));
  }
  int64_t offset = 0;
  // Nothing is left to do for "Z": literal has already moved past it, and the offset stays 0.
  if (literal('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int offsetHour, offsetMinute;
    if (!number(2, offsetHour) || !literal(':') || !number(2, offsetMinute) || offsetHour > 23 ||
        offsetMinute > 59) {
      return fail(parseError(text));
    }
    offset = (offsetHour * 60 + offsetMinute) * 60;
    if (negative) offset = -offset;
  } else {
    return fail(parseError(text));
  }
  if (pos != text.size()) return fail(parseError(text));

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The syntax admits any two digits, so 30 February or hour 24 gets this far and is refused here,
  // as is second 60.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return fail("parsing time \"" + std::string(text) + "\": field out of range", ErrorKind::InvalidInput);
  }
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Local time is ahead of UTC by the offset, so it is taken away: 12:00:00+02:00 becomes
  // 10:00:00Z.
  return Instant{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

Instant plus(Instant t, std::chrono::nanoseconds d) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // Both remainders keep the sign of `d`, so the sum can be negative. Taking 500 ms from 10.2 s
  // gives -300000000, which the borrow below turns into 9 s and 700000000 ns.
  const int64_t nanos = int64_t{t.nanos} + d.count() % kNanosPerSecond;
  int64_t seconds = t.seconds + d.count() / kNanosPerSecond + nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return {.seconds = seconds, .nanos = static_cast<int32_t>(rest)};
}

std::chrono::nanoseconds between(Instant from, Instant to) {
  return std::chrono::seconds(to.seconds - from.seconds) + std::chrono::nanoseconds(to.nanos - from.nanos);
}

}  // namespace kestrune::base
