/*
 * Converts between wall-clock time points and RFC 3339 text. Formatting splits the time into whole
 * seconds and a non-negative fraction, then lets the C library supply the local fields and offset.
 * Parsing goes the other way without consulting the local zone: a cursor walks the text once,
 * fields are range-checked, and day arithmetic plus the written offset gives UTC seconds. The
 * range check on those seconds has to precede the conversion to nanoseconds, which could otherwise
 * overflow.
 */
#include "base/rfc3339.h"

#include <ctime>

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"

namespace talvoro::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the previous one and a leap
  // day comes last.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March becomes month 0 and February 11; (153 * month + 2) / 5 is the number of days before that
  // month, such as 31 for April and 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe 135080, which gives 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over text that must outlive it. A failed match leaves the position unchanged, which
// lets a caller try one alternative after another.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Exactly `n` decimal digits.
  bool Digits(size_t n, int64_t& out) {
    if (pos_ + n > text_.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool Char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool CharOf(char a, char b) { return Char(a) || Char(b); }
  bool AtEnd() const { return pos_ == text_.size(); }
  // The end reads as a NUL, which is no digit, so digit loops stop there.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string FormatRFC3339Nano(WallClock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds down before 1970 too, keeping nanos within 0 to 999999999: half a second before
  // the epoch is second -1 plus 500000000.
  auto secs = floor<seconds>(since);
  int64_t nanos = (since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5000
    // becomes "000005000", then "000005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

Result<WallClock::time_point> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view reason) -> Error { return Errorf("parsing time {}: {}", Quote(text), reason); };
  Scanner s(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!s.Digits(4, year) || !s.Char('-') || !s.Digits(2, month) || !s.Char('-') || !s.Digits(2, day) ||
      !s.CharOf('T', 't') || !s.Digits(2, hour) || !s.Char(':') || !s.Digits(2, minute) || !s.Char(':') ||
      !s.Digits(2, second)) {
    return fail("not an RFC 3339 time");
  }
  // The month is checked first because DaysIn relies on it.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nanos = 0;
  if (s.Char('.')) {
    int digits = 0;
    while (s.Peek() >= '0' && s.Peek() <= '9') {
      int64_t d = 0;
      (void)s.Digits(1, d);
      if (++digits > 9) return fail("fraction longer than nanoseconds");
      nanos = nanos * 10 + d;
    }
    if (digits == 0) return fail("empty fraction");
    // Scales to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times, giving
    // 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (!s.CharOf('Z', 'z')) {
    int sign = 0;
    if (s.Char('+')) {
      sign = 1;
    } else if (s.Char('-')) {
      sign = -1;
    } else {
      return fail("missing zone offset");
    }
    int64_t oh = 0, om = 0;
    if (!s.Digits(2, oh) || !s.Char(':') || !s.Digits(2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!s.AtEnd()) return fail("extra text after time");

  // The offset is local time minus UTC, so it is subtracted: 07:09:59+02:00 becomes 05:09:59 UTC.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits (about 292 years either side of
  // 1970).
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The bound is a second short of the 64-bit limit, leaving room for the fraction added below.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail("time out of range");
  auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since));
}

}  // namespace talvoro::base
