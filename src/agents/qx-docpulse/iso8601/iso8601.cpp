/*
 * Turns date-time text into an instant plus the zone it was written in, and converts instants back
 * to calendar fields. Characters pass from Scanner to Parser::Scan, which makes tokens, and then
 * through the date, clock and zone steps in that order to BuildTime, which checks ranges and
 * computes UTC seconds. The steps share one token of lookahead: a step that meets a token
 * belonging to the next one puts it back. DaysFromCivil and Local are inverse calendar conversions
 * that both count years from March.
 */
#include "agents/qx-docpulse/iso8601/iso8601.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "core/gofmt/gofmt.h"

namespace qx::iso8601 {
namespace {

using runtime::Error;
using runtime::Result;

// ---- scanner ----

constexpr char32_t kEnd = 0;  // the end of the text, and a NUL read as the end

// A cursor that can step back by one character. It holds a view, so the text must outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // The next code point; invalid UTF-8 reads as U+FFFD, one byte at a time.
  char32_t Read() {
    // Set before the end test too, so that Unread after reading the end leaves the position where
    // it is.
    last_ = pos_;
    if (pos_ >= s_.size()) return kEnd;
    auto b = static_cast<unsigned char>(s_[pos_]);
    // A NUL byte comes back as kEnd as well, but moves the position on, so the next Read continues
    // behind it. The true end does not move and can be read repeatedly.
    if (b < 0x80) {
      ++pos_;
      return b;
    }
    int n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || pos_ + n > s_.size()) {
      ++pos_;
      return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte, and each following byte adds six. For C3
    // A9, n is 2 and the mask 0x1F, which gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t c = b & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
      auto cb = static_cast<unsigned char>(s_[pos_ + i]);
      if ((cb & 0xC0) != 0x80) {
        // Only the lead byte is skipped, so the byte that broke the sequence is read again on its
        // own.
        ++pos_;
        return 0xFFFD;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      ++pos_;
      return 0xFFFD;
    }
    pos_ += n;
    return c;
  }
  // Steps back over the last character read (once).
  void Unread() { pos_ = last_; }
  std::string_view Slice(size_t from, size_t to) const { return s_.substr(from, to - from); }
  size_t Pos() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  size_t last_ = 0;
};

enum class Tok { kIllegal, kEnd, kNumber, kDash, kColon, kDot, kPlus, kT, kZ };

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// ---- parser ----

class Parser {
 public:
  explicit Parser(std::string_view s) : sc_(s) {}

  Result<Time> Parse(const Zone& def);

 private:
  struct Date {
    int64_t year, month, day;
  };
  struct Clock {
    int64_t hour = 0, minute = 0, second = 0, nsec = 0;
  };

  Tok Scan();
  // Makes the next Scan return the same token with lit_ unchanged. There is room for one token, so
  // a Scan must come between two calls.
  void Unscan() { buffered_ = true; }
  Result<int64_t> ScanNumber();
  Result<Date> ParseDate();
  Result<Clock> ParseTime();
  Result<Zone> ParseLocation(const Zone& def);

  Scanner sc_;
  Tok tok_ = Tok::kEnd;
  // Text of the current token, empty at the end. The next unbuffered Scan overwrites it, so views
  // into it must be used up before that.
  std::string lit_;
  bool buffered_ = false;
};

Error ConversionError(std::string_view digits) {
  return Error("strconv.ParseInt: parsing \"" + std::string(digits) + "\": value out of range");
}

// Digits into a signed 64-bit integer.
Result<int64_t> ParseDigits(std::string_view digits) {
  // Expects digits only; the subtraction below checks nothing. Empty input gives 0.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580, a
    // next digit of 7 just fits the int64 maximum; for 8 the bound drops to 922337203685477579 and
    // the call fails.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return ConversionError(digits);
    v = v * 10 + d;
  }
  return v;
}

Tok Parser::Scan() {
  if (buffered_) {
    buffered_ = false;
    return tok_;
  }
  size_t start = sc_.Pos();
  char32_t c = sc_.Read();
  if (IsDigit(c)) {
    while (IsDigit(c)) c = sc_.Read();
    // The loop has read one character beyond the digits; it goes back so that the next token
    // starts with it.
    sc_.Unread();
    tok_ = Tok::kNumber;
    lit_ = std::string(sc_.Slice(start, sc_.Pos()));
    return tok_;
  }
  switch (c) {
    case kEnd:
      tok_ = Tok::kEnd;
      lit_.clear();
      return tok_;
    case '-':
      tok_ = Tok::kDash;
      break;
    case ':':
      tok_ = Tok::kColon;
      break;
    case '.':
      tok_ = Tok::kDot;
      break;
    case '+':
      tok_ = Tok::kPlus;
      break;
    case 'T':
      tok_ = Tok::kT;
      break;
    case 'Z':
      tok_ = Tok::kZ;
      break;
    default:
      tok_ = Tok::kIllegal;
  }
  // Unknown characters are kept as text as well, since the parse errors quote lit_.
  lit_.clear();
  gofmt::AppendUtf8(lit_, c);
  return tok_;
}

// Takes any count of digits, which is why 12:7:3 is accepted; ranges are left to BuildTime.
Result<int64_t> Parser::ScanNumber() {
  if (Scan() != Tok::kNumber) return Error("expected number. got " + lit_);
  return ParseDigits(lit_);
}

Error Found(const std::string& lit, std::string_view expected) {
  return Error("found " + lit + ", expected " + std::string(expected));
}

Result<Parser::Date> Parser::ParseDate() {
  if (Scan() != Tok::kNumber) return Found(lit_, "number");
  // The length of the first number picks the form: 20191001 splits into 2019, 10 and 1. Pieces of
  // at most four digits cannot overflow, so those results are used without a check.
  if (lit_.size() == 8) {
    std::string_view d = lit_;
    return Date{*ParseDigits(d.substr(0, 4)), *ParseDigits(d.substr(4, 2)),
                *ParseDigits(d.substr(6, 2))};
  }
  if (lit_.size() != 4) return Found(lit_, "yyyy-mm-dd or yyyymmdd");
  // Month and day start at 1, so 2019 alone means January 1 and 2019-10 means October 1.
  Date date{*ParseDigits(lit_), 1, 1};
  Tok t = Scan();
  if (t == Tok::kEnd) return date;
  if (t == Tok::kT) {
    // Put back because Parse looks for the T to decide whether a clock follows.
    Unscan();
    return date;
  }
  // A zone directly after a bare year or year and month is refused here; it needs a full date or a
  // clock before it.
  if (t != Tok::kDash) return Found(lit_, "dash, T, or EOF");
  if (Scan() != Tok::kNumber) return Found(lit_, "number");
  // This number can have any length, so overflow is possible and its error is passed on.
  QX_ASSIGN_OR_RETURN(date.month, ParseDigits(lit_));
  t = Scan();
  if (t == Tok::kEnd) return date;
  if (t == Tok::kT) {
    Unscan();
    return date;
  }
  if (t != Tok::kDash) return Found(lit_, "dash, T, or EOF");
  if (Scan() != Tok::kNumber) return Found(lit_, "number");
  QX_ASSIGN_OR_RETURN(date.day, ParseDigits(lit_));
  // The end is taken; "T" and anything else (a zone such as Z or +02) are left for the caller.
  if (Scan() != Tok::kEnd) Unscan();
  return date;
}

Result<Parser::Clock> Parser::ParseTime() {
  Clock c;
  if (Scan() != Tok::kNumber) return Error("expected number. got " + lit_);
  // A view into lit_, so the hour and the other pieces are taken from it before the next Scan.
  std::string_view n = lit_;
  bool have_seconds = false;
  if (n.size() == 2) {
    c.hour = *ParseDigits(n);
    Tok t = Scan();
    if (t == Tok::kEnd) return c;
    if (t == Tok::kDash || t == Tok::kPlus || t == Tok::kZ) {
      // The sign or Z goes back for ParseLocation, which needs it to tell the direction of the
      // offset.
      Unscan();
      return c;
    }
    if (t != Tok::kColon) return Error("expected colon, EOF, or timezone offset. got " + lit_);
    QX_ASSIGN_OR_RETURN(c.minute, ScanNumber());
  } else if (n.size() == 4) {
    c.hour = *ParseDigits(n.substr(0, 2));
    c.minute = *ParseDigits(n.substr(2, 2));
  } else if (n.size() == 6) {
    c.hour = *ParseDigits(n.substr(0, 2));
    c.minute = *ParseDigits(n.substr(2, 2));
    c.second = *ParseDigits(n.substr(4, 2));
    have_seconds = true;
  } else {
    return Error("expected time. got " + lit_);
  }
  // The forms 12:34 and 1234 meet here; both may now end, give a zone, or go on with a colon and
  // seconds.
  if (!have_seconds) {
    Tok t = Scan();
    if (t == Tok::kEnd) return c;
    if (t == Tok::kDash || t == Tok::kPlus || t == Tok::kZ) {
      Unscan();
      return c;
    }
    if (t != Tok::kColon) return Error("expected colon, EOF, or timezone offset. got " + lit_);
    QX_ASSIGN_OR_RETURN(c.second, ScanNumber());
  }
  // Reached only once seconds are known, so a fraction of a minute such as 1234.5 has already
  // failed above.
  Tok t = Scan();
  if (t == Tok::kEnd) return c;
  if (t != Tok::kDot) {
    Unscan();
    return c;
  }
  if (Scan() != Tok::kNumber) return Error("expected fraction of seconds.  got " + lit_);
  // Digits past the int64 range fail, as the conversion does; the value itself is read from
  // the digits: the first nine are the nanoseconds, the tenth rounds (half away from zero).
  QX_RETURN_IF_ERROR(ParseDigits(lit_));
  std::string nine = lit_.substr(0, 9);
  // Padding on the right scales the fraction: 5 becomes 500000000, half a second in nanoseconds.
  nine.resize(9, '0');
  c.nsec = *ParseDigits(nine);
  // 1234567895 gives 123456789 and is raised to 123456790. Nine nines followed by a 5 or more
  // reach 1000000000, which BuildTime carries into the seconds.
  if (lit_.size() > 9 && lit_[9] >= '5') ++c.nsec;
  return c;
}

Result<Zone> Parser::ParseLocation(const Zone& def) {
  Tok t = Scan();
  if (t == Tok::kEnd) return def;
  if (t == Tok::kZ) return UTC();
  if (t != Tok::kPlus && t != Tok::kDash)
    return Error("expected Z, timezone offset, or EOF. got " + lit_);
  const bool neg = t == Tok::kDash;
  // Collects the zone as written, sign and colon included, to serve as its name.
  std::string name = lit_;
  if (Scan() != Tok::kNumber) return Error("expected number. got " + lit_);
  name += lit_;
  // Offsets are not range-checked; wrapping arithmetic keeps absurd ones defined.
  uint64_t off = 0;
  if (lit_.size() == 2) {
    off = static_cast<uint64_t>(*ParseDigits(lit_)) * 3600;
  } else if (lit_.size() == 4) {
    std::string_view d = lit_;
    off = static_cast<uint64_t>(*ParseDigits(d.substr(0, 2))) * 3600 +
          static_cast<uint64_t>(*ParseDigits(d.substr(2, 2))) * 60;
  } else {
    return Error("expected ±hh:mm, ±hhmm, or ±hh timezone offset format. got " + lit_);
  }
  t = Scan();
  if (t == Tok::kColon) {
    if (Scan() != Tok::kNumber) return Error("expected number. got " + lit_);
    QX_ASSIGN_OR_RETURN(int64_t min, ParseDigits(lit_));
    name += ":" + lit_;
    // Minutes may have any number of digits: +01:5 gives 3600 + 5 * 60 = 3900.
    off += static_cast<uint64_t>(min) * 60;
  } else if (t != Tok::kEnd) {
    return Error("expected colon or EOF. got " + lit_);
  }
  // Unsigned negation wraps, and the cast back makes it negative: -05 gives 18000, then -18000.
  if (neg) off = 0 - off;
  return Zone{std::move(name), static_cast<int64_t>(off)};
}

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
// February allows 29 in any year. In a common year DaysFromCivil carries it over, so 2019-02-29
// becomes March 1, while February 30 is refused.
const int kDayLimit[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

std::string Pad2(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

// Only upper limits are tested for the clock, since the parser builds these values from digits and
// they cannot be negative. The zone's offset is subtracted to reach UTC, so 14:00 at +02:00 is
// stored as 12:00.
Result<Time> BuildTime(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                       int64_t ns, Zone zone) {
  if (mo < 1 || mo > 12) return Error(Pad2(mo) + " is not a valid month");
  if (d < 1 || d > kDayLimit[mo - 1])
    return Error(Pad2(d) + " is not a valid day in " + kMonths[mo - 1]);
  if (h > 23) return Error(Pad2(h) + " is not a valid hour");
  if (mi >= 60) return Error(Pad2(mi) + " is not a valid minute");
  if (s >= 60) return Error(Pad2(s) + " is not a valid second");
  // ns may be 1e9 after rounding (.9999999999): carried into the seconds.
  uint64_t sec = static_cast<uint64_t>(DaysFromCivil(y, mo, d)) * 86400 +
                 static_cast<uint64_t>(h * 3600 + mi * 60 + s + ns / 1'000'000'000) -
                 static_cast<uint64_t>(zone.offset);
  Time t;
  t.unix_sec = static_cast<int64_t>(sec);
  t.nsec = static_cast<int32_t>(ns % 1'000'000'000);
  t.zone = std::move(zone);
  return t;
}

Result<Time> Parser::Parse(const Zone& def) {
  QX_ASSIGN_OR_RETURN(Date date, ParseDate());
  Clock clock;
  Tok t = Scan();
  if (t == Tok::kEnd) {
    // A date with no clock and no zone is midnight in the default zone.
    return BuildTime(date.year, date.month, date.day, 0, 0, 0, 0, def);
  }
  if (t == Tok::kT) {
    QX_ASSIGN_OR_RETURN(clock, ParseTime());
  } else {
    // Not a clock, so the token goes to ParseLocation; this is what admits 2019-10-01Z.
    Unscan();
  }
  QX_ASSIGN_OR_RETURN(Zone zone, ParseLocation(def));
  // ParseLocation returns right after a Z without looking further, so a second Z is caught here.
  // At the true end another Scan gives kEnd again.
  if (Scan() != Tok::kEnd) return Error("expected EOF. got " + lit_);
  return BuildTime(date.year, date.month, date.day, clock.hour, clock.minute, clock.second,
                   clock.nsec, std::move(zone));
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Month carried into the year first, then the day counted from the month's first.
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  // January and February count to the year before, which puts the leap day at the end of the
  // counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to the epoch.
  // For 1970-01-01, era 4 gives 584388 and doe is 135080, whose sum less 719468 is 0. The day is
  // added last, so a day past the month's end runs into the next month.
  return era * 146097 + doe - 719468 + (d - 1);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is one second short of the quotient, which leaves room to add nsec without overflow.
  if (unix_sec > kMax / 1'000'000'000 - 1) return kMax;
  if (unix_sec < kMin / 1'000'000'000 + 1) return kMin;
  return unix_sec * 1'000'000'000 + nsec;
}

Time::Civil Time::Local() const {
  int64_t s =
      static_cast<int64_t>(static_cast<uint64_t>(unix_sec) + static_cast<uint64_t>(zone.offset));
  // Rounds down for times before the epoch: s = -1 gives day -1 and a remainder of 86399, which is
  // 23:59:59 of the day before.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  // Civil from days (proleptic Gregorian).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count so that dividing by 365 gives the year within the
  // era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year in the line for c.year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  c.year = yoe + era * 400 + (m <= 2);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// The parser lives for one call and only views text, so calls share no state.
Result<Time> Parse(std::string_view text, const Zone& default_zone) {
  Parser p(text);
  return p.Parse(default_zone);
}

}  // namespace qx::iso8601
