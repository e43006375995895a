/*
 * Renders an instant by a layout that spells out Go's reference time. formatLayout asks the zone
 * for its offset at that instant, shifts the seconds by it and splits them into calendar fields
 * once. It then alternates between nextChunk, which finds the next element and the literal text
 * before it, and a switch that appends the matching field. Padding, fractions and offsets each
 * have their own append helper. There is no error path: whatever is not recognised as an element
 * is copied as it stands.
 */
#include "base/time_layout.h"

#include <chrono>
#include <cstdint>

namespace kestrune::base {
namespace {

// The layout elements, named after the part of the reference time that spells them.
enum class Element : uint8_t {
  None,
  LongMonth,         // January
  Month,             // Jan
  NumMonth,          // 1
  ZeroMonth,         // 01
  LongWeekDay,       // Monday
  WeekDay,           // Mon
  Day,               // 2
  UnderDay,          // _2
  ZeroDay,           // 02
  UnderYearDay,      // __2
  ZeroYearDay,       // 002
  Hour,              // 15
  Hour12,            // 3
  ZeroHour12,        // 03
  Minute,            // 4
  ZeroMinute,        // 04
  Second,            // 5
  ZeroSecond,        // 05
  LongYear,          // 2006
  Year,              // 06
  UpperPM,           // PM
  LowerPM,           // pm
  ZoneName,          // MST
  ISOZone,           // Z0700
  ISOSecondsZone,    // Z070000
  ISOShortZone,      // Z07
  ISOColonZone,      // Z07:00
  ISOColonSecsZone,  // Z07:00:00
  NumZone,           // -0700
  NumSecondsZone,    // -070000
  NumShortZone,      // -07
  NumColonZone,      // -07:00
  NumColonSecsZone,  // -07:00:00
  Fraction,          // .000 or ,000: that many digits
  TrimmedFraction,   // .999 or ,999: up to that many, trailing zeros dropped
};

// The next element of a layout: the literal text before it, the element, and
// where the rest of the layout starts.
struct Chunk {
  // The literal text runs from where the scan began up to this index, which is the layout's size
  // when no element is left.
  size_t prefixEnd;
  Element element = Element::None;
  size_t next = 0;
  size_t digits = 0;     // fractions only
  char separator = '.';  // fractions only
};

bool startsWithLower(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= 'a' && s[i] <= 'z';
}

bool isDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Scans as Go's time package does, so that the same layout splits the same way:
// the first element found wins, "Jan" and "Mon" only when no lower-case letter
// follows, a run of fraction digits only when no other digit follows it.
Chunk nextChunk(std::string_view layout, size_t from) {
  // substr stops at the end of the layout, so a word that would run past it compares unequal
  // instead of reading beyond.
  const auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  for (size_t i = from; i < layout.size(); ++i) {
    const auto found = [&](Element e, size_t length) { return Chunk{i, e, i + length}; };
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return found(Element::LongMonth, 7);
        if (at(i, "Jan") && !startsWithLower(layout, i + 3)) return found(Element::Month, 3);
        break;
      case 'M':
        if (at(i, "Monday")) return found(Element::LongWeekDay, 6);
        if (at(i, "Mon") && !startsWithLower(layout, i + 3)) return found(Element::WeekDay, 3);
        if (at(i, "MST")) return found(Element::ZoneName, 3);
        break;
      case '0': {
        // Indexed by the second digit less '1', so "01" to "06" must keep this order: "05" picks
        // entry 4, ZeroSecond.
        static constexpr Element kZeroPadded[] = {Element::ZeroMonth,  Element::ZeroDay,
                                                  Element::ZeroHour12, Element::ZeroMinute,
                                                  Element::ZeroSecond, Element::Year};
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          return found(kZeroPadded[layout[i + 1] - '1'], 2);
        }
        // The second digit is 0 here, so this cannot clash with the two-digit elements above.
        if (at(i, "002")) return found(Element::ZeroYearDay, 3);
        break;
      }
      case '1':
        // Must come before the lone "1", or "15" would print the month followed by the second.
        if (at(i, "15")) return found(Element::Hour, 2);
        return found(Element::NumMonth, 1);
      case '2':
        // Tried before the lone "2", which would otherwise split "2006" into the day, a literal
        // "0" and the two-digit year.
        if (at(i, "2006")) return found(Element::LongYear, 4);
        return found(Element::Day, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and the year.
          if (at(i + 1, "2006")) return Chunk{i + 1, Element::LongYear, i + 5};
          return found(Element::UnderDay, 2);
        }
        if (at(i, "__2")) return found(Element::UnderYearDay, 3);
        break;
      case '3':
        return found(Element::Hour12, 1);
      case '4':
        return found(Element::Minute, 1);
      case '5':
        return found(Element::Second, 1);
      case 'P':
        if (at(i, "PM")) return found(Element::UpperPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return found(Element::LowerPM, 2);
        break;
      case '-':
        // Longer forms go first because the shorter ones are their prefixes: with "-07" tested
        // first, "-07:00" would print the hours and then a literal ":00". The same holds for the Z
        // forms.
        if (at(i, "-070000")) return found(Element::NumSecondsZone, 7);
        if (at(i, "-07:00:00")) return found(Element::NumColonSecsZone, 9);
        if (at(i, "-0700")) return found(Element::NumZone, 5);
        if (at(i, "-07:00")) return found(Element::NumColonZone, 6);
        if (at(i, "-07")) return found(Element::NumShortZone, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(Element::ISOSecondsZone, 7);
        if (at(i, "Z07:00:00")) return found(Element::ISOColonSecsZone, 9);
        if (at(i, "Z0700")) return found(Element::ISOZone, 5);
        if (at(i, "Z07:00")) return found(Element::ISOColonZone, 6);
        if (at(i, "Z07")) return found(Element::ISOShortZone, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // In ".0005" the zeros run into a 5, so the point is literal text; the scan goes on and
          // later takes "05" as the seconds.
          if (!isDigitAt(layout, j)) {
            return Chunk{i, digit == '0' ? Element::Fraction : Element::TrimmedFraction, j, j - (i + 1),
                         layout[i]};
          }
        }
        break;
      default:
        break;
    }
  }
  // With element None and the prefix reaching the end, the caller copies the rest of the layout
  // and stops.
  return Chunk{layout.size()};
}

// Appends `value` in decimal with at least `width` digits, a minus sign before them.
void appendInt(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // An int64 has at most 19 decimal digits.
  char digits[20];
  int n = 0;
  // Digits come out lowest first and are written back in reverse. The loop body runs at least
  // once, so 0 still gives "0"; width 0 means no padding, and -5 with width 2 gives "-05".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = width - n; pad > 0; --pad) out += '0';
  while (n > 0) out += digits[--n];
}

void appendFraction(std::string& out, int32_t nanos, size_t digits, char separator, bool trim) {
  char buf[9];
  // Fills all nine places from the right, keeping leading zeros: 12000000 ns becomes "012000000",
  // so three digits give ".012".
  for (int i = 8, u = nanos; i >= 0; --i, u /= 10) buf[i] = static_cast<char>('0' + u % 10);
  // Only nine digits exist, so a longer run in the layout prints nine. Fewer digits cut the value
  // without rounding.
  size_t n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // With nothing but zeros the separator is left out as well.
    if (n == 0) return;
  }
  out += separator;
  out.append(buf, n);
}

// The offset written as ±hh, ±hhmm, ±hh:mm, with seconds when asked for; the Z
// forms write "Z" for a zero offset.
void appendOffset(std::string& out, int32_t offset, Element e) {
  const bool iso = e == Element::ISOZone || e == Element::ISOSecondsZone || e == Element::ISOShortZone ||
                   e == Element::ISOColonZone || e == Element::ISOColonSecsZone;
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  const bool colon = e == Element::ISOColonZone || e == Element::ISOColonSecsZone ||
                     e == Element::NumColonZone || e == Element::NumColonSecsZone;
  const bool shortForm = e == Element::ISOShortZone || e == Element::NumShortZone;
  const bool seconds = e == Element::ISOSecondsZone || e == Element::ISOColonSecsZone ||
                       e == Element::NumSecondsZone || e == Element::NumColonSecsZone;
  out += offset < 0 ? '-' : '+';
  // The sign is written already, so the parts are taken from the absolute value: -5400 s gives 1
  // hour and 30 minutes, "-01:30" in the colon form, with no second minus before the minutes.
  const int32_t magnitude = offset < 0 ? -offset : offset;
  appendInt(out, magnitude / 3600, 2);
  if (colon) out += ':';
  // The short forms drop the minutes even when they are not zero: 19800 s, +05:30, prints as
  // "+05".
  if (!shortForm) appendInt(out, magnitude / 60 % 60, 2);
  if (seconds) {
    if (colon) out += ':';
    appendInt(out, magnitude % 60, 2);
  }
}

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
// Starts with Sunday because c_encoding counts it as 0. The short names are the first three
// letters of these.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

int64_t floorDiv(int64_t a, int64_t b) {
  // Rounding down keeps the time of day from 0 to 86399 for seconds before 1970 too.
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The wall-clock reading of an instant in one zone.
struct Civil {
  int64_t year;
  // month, day and yearDay count from 1 and weekday from 0 for Sunday; the name tables are indexed
  // on that basis.
  unsigned month, day, yearDay, weekday, hour, minute, second;
};

// Expects seconds already shifted by the zone's offset, so that plain UTC calendar arithmetic
// yields the local fields.
Civil civil(int64_t localSeconds) {
  using namespace std::chrono;
  const int64_t days = floorDiv(localSeconds, 86400);
  const int64_t rest = localSeconds - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  // The day of the year is the distance from this date plus one: 1 February is 31 days on, so it
  // is day 32.
  const sys_days newYear{ymd.year() / January / 1};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(days - newYear.time_since_epoch().count() + 1),
          weekday{sys_days{std::chrono::days{days}}}.c_encoding(),
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

}  // namespace

std::string formatLayout(Instant t, const TimeZone& zone, std::string_view layout) {
  // Looked up once for this instant, so the clock reading and any printed offset or zone name
  // agree.
  const ZoneOffset offset = zone.offsetAt(t);
  const Civil c = civil(t.seconds + offset.seconds);
  const unsigned hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;  // noon is 12 PM, midnight 12 AM
  std::string out;
  out.reserve(layout.size() + 16);
  for (size_t pos = 0; pos < layout.size();) {
    const Chunk chunk = nextChunk(layout, pos);
    out.append(layout.substr(pos, chunk.prefixEnd - pos));
    // The text before the element, or the whole remainder when there is none, has been copied by
    // now.
    if (chunk.element == Element::None) break;
    pos = chunk.next;
    switch (chunk.element) {
      case Element::LongYear:
        appendInt(out, c.year, 4);
        break;
      case Element::Year:
        // The sign is dropped first, since a negative remainder would print with a minus: 2024
        // gives "24" and 2006 gives "06".
        appendInt(out, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case Element::LongMonth:
        out += kMonths[c.month - 1];
        break;
      case Element::Month:
        out += kMonths[c.month - 1].substr(0, 3);
        break;
      case Element::NumMonth:
        appendInt(out, c.month, 0);
        break;
      case Element::ZeroMonth:
        appendInt(out, c.month, 2);
        break;
      case Element::LongWeekDay:
        out += kWeekdays[c.weekday];
        break;
      case Element::WeekDay:
        out += kWeekdays[c.weekday].substr(0, 3);
        break;
      case Element::Day:
        appendInt(out, c.day, 0);
        break;
      case Element::UnderDay:
        if (c.day < 10) out += ' ';
        appendInt(out, c.day, 0);
        break;
      case Element::ZeroDay:
        appendInt(out, c.day, 2);
        break;
      case Element::UnderYearDay:
        // Pads to three columns with blanks: day 7 gets two of them and day 42 gets one.
        if (c.yearDay < 100) out += c.yearDay < 10 ? "  " : " ";
        appendInt(out, c.yearDay, 0);
        break;
      case Element::ZeroYearDay:
        appendInt(out, c.yearDay, 3);
        break;
      case Element::Hour:
        appendInt(out, c.hour, 2);
        break;
      case Element::Hour12:
        appendInt(out, hour12, 0);
        break;
      case Element::ZeroHour12:
        appendInt(out, hour12, 2);
        break;
      case Element::Minute:
        appendInt(out, c.minute, 0);
        break;
      case Element::ZeroMinute:
        appendInt(out, c.minute, 2);
        break;
      case Element::Second:
        appendInt(out, c.second, 0);
        break;
      case Element::ZeroSecond:
        appendInt(out, c.second, 2);
        break;
      case Element::UpperPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Element::LowerPM:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Element::ZoneName:
        // A zone without an abbreviation shows its numeric offset instead, such as "+0530" for
        // 19800 s.
        if (!offset.abbrev.empty()) {
          out += offset.abbrev;
        } else {
          appendOffset(out, offset.seconds, Element::NumZone);
        }
        break;
      case Element::Fraction:
      case Element::TrimmedFraction:
        // Uses the instant's own nanoseconds, as the offset is in whole seconds and cannot change
        // them.
        appendFraction(out, t.nanos, chunk.digits, chunk.separator,
                       chunk.element == Element::TrimmedFraction);
        break;
      default:
        // Only the Z and numeric offset elements get here, None having left the loop. A new
        // element without a case of its own would be printed as an offset.
        appendOffset(out, offset.seconds, chunk.element);
    }
  }
  return out;
}

std::string formatGoDefault(Instant t, const TimeZone& zone) {
  // The nines drop trailing zeros: 123000000 ns prints ".123", and a whole second prints no point
  // at all.
  return formatLayout(t, zone, "2006-01-02 15:04:05.999999999 -0700 MST");
}

}  // namespace kestrune::base
