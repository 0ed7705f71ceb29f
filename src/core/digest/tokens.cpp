// The token rules of a pass: its main loop, and the rules for words and names, literals,
// comments, blanks and operators.
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include "core/digest/pass.h"

namespace qx::digest::internal {

namespace {

I AnchoredMatch(const re2::RE2& re, const char* p, I n) {
  re2::StringPiece subject(p, static_cast<size_t>(n)), m;
  if (!re.Match(subject, 0, subject.size(), re2::RE2::ANCHOR_START, &m, 1)) return 0;
  return static_cast<I>(m.size());
}

}  // namespace

bool Pass::Run() {
  uint64_t tokens = 0;
  bool finished = true;
  while (!done_) {
    if (want_child_) {
      finished = false;
      break;
    }
    // Words are most tokens and blanks follow most tokens: both go straight to their rule
    // here, without the dispatch of Token().
    if (r_ < rl_ && IsAlpha(T(r_)) && !(r_ + 1 < rl_ && T(r_ + 1) == '\'')) {
      Word();
    } else {
      Token();
    }
    ++tokens;
    if (r_ < rl_ && IsSpace(T(r_)) && !done_ && !want_child_) {
      Blanks();
      ++tokens;
    }
  }
  sh_->work.tokens += tokens;
  return finished;
}

void Pass::Token() {
  if (r_ >= rl_) {
    Finish(rl_);
    return;
  }
  const char c = T(r_);
  const bool has_next = r_ + 1 < rl_;
  const char next = has_next ? T(r_ + 1) : '\0';
  // Words and numbers first: no other rule starts with a letter that no quote follows, or
  // with a digit.
  if (IsAlpha(c)) {
    if (next != '\'') return Word();
  } else if (IsDigit(c)) {
    size_t n = skipNumberLiteral(TextFrom(r_), Digest());
    if (n > 0) return Number(c, static_cast<I>(n));
    return Word();
  }
  if (IsSpace(c)) return Blanks();
  if (c == '/' && has_next && next == '*') return BlockComment();
  if (c == '*' && has_next && next == '/') {
    Append('*');
    Append('/');
    r_ += 2;
    in_version_ = false;
    return;
  }
  if (c == '-' && has_next && next == '-' && LineComment(true)) return;
  if ((f_ & FlagBacktickDialect) && c == '#' && LineComment(false)) return;
  if ((c == 'B' || c == 'X' || c == 'b' || c == 'x') && has_next && next == '\'') {
    r_ += 1 + static_cast<I>(Str(r_ + 1, '\'', 0, false));
    Append('?');
    return;
  }
  if ((f_ & FlagDollarDialect) && (c == 'e' || c == 'E') && has_next && next == '\'') {
    r_ += 1 + static_cast<I>(Str(r_ + 1, '\'', 0, false));
    Append('?');
    return;
  }
  if (f_ & FlagBacktickDialect) {
    if (BacktickString(c, has_next, next)) return;
  } else if (c == '\'') {
    return SingleQuoted();
  }
  if ((f_ & FlagDollarDialect) && c == '$' && (!has_next || !IsDigit(next))) {
    return DollarQuoted();
  }
  if (QuoteOpensName(c)) return QuotedName(true);
  if (IsDigit(c) || c == '.' || chars::IsSign(c)) {
    size_t n = skipNumberLiteral(TextFrom(r_), Digest());
    if (n > 0) return Number(c, static_cast<I>(n));
  }
  if (!IsAlnum(c)) return Other(c);
  Word();
}

// Blanks become one space.
void Pass::Blanks() {
  if (w_ > 0 && Last() != ' ') Append(' ');
  SkipSpaces();
}

void Pass::BlockComment() {
  if (r_ + 1 == rl_ - 1) {
    r_ = rl_;
    return;
  }
  if ((f_ & FlagBacktickDialect) && el_ - (r_ + 2) >= 10 && T(r_ + 2) == '!') {
    bool digits = true;
    for (I i = 3; i < 8; ++i) digits = digits && IsDigit(T(r_ + i));
    if (digits && IsSpace(T(r_ + 8))) {
      std::string_view v(TP(r_ + 3), 5);
      if (v >= "10000" && v <= "89999") {
        AppendStr("/*!");
        r_ += 3;
        in_version_ = true;
        return;
      }
    }
  }
  CommentScan s = Comment(r_);
  r_ += static_cast<I>(s.consumed);
  if (s.space_after && w_ > 0 && Last() != ' ') Append(' ');
}

// "--" (dash) or "#" comments to the end of the line; false when the rule does not apply.
bool Pass::LineComment(bool dash) {
  if (rl_ - r_ < 3) {
    r_ = rl_;
    return true;
  }
  if (dash && !(f_ & FlagBracketDialect) && !IsSpace(T(r_ + 2))) return false;
  const I from = r_ + (dash ? 2 : 1);
  const void* nl = std::memchr(TP(from), '\n', static_cast<size_t>(el_ - from));
  if (nl == nullptr) {
    r_ = rl_;
    return true;
  }
  r_ = static_cast<const char*>(nl) - TP(0) + 1;
  SkipSpaces();
  return true;
}

bool Pass::BacktickString(char c, bool has_next, char next) {
  if (c == '\'') {
    r_ += static_cast<I>(Str(r_, '\'', (f_ & FlagQuotedNames) ? 0 : '"', false));
    Append('?');
    return true;
  }
  if (c == '"' && !(f_ & FlagQuotedNames)) {
    r_ += static_cast<I>(Str(r_, '"', '\'', false));
    Append('?');
    return true;
  }
  if ((c == 'N' || c == 'n') && has_next && next == '\'') {
    r_ += 1 + static_cast<I>(Str(r_ + 1, '\'', (f_ & FlagQuotedNames) ? 0 : '"', false));
    Append('?');
    return true;
  }
  if (c == '_' && r_ + 2 < rl_) {
    I j = r_ + 1;
    while (j < rl_ && IsAlnum(T(j))) ++j;
    if (j == r_ + 1) return false;
    while (j < rl_ && IsSpace(T(j))) ++j;
    if (j >= rl_) return false;
    if (T(j) == '\'') {
      r_ = j + static_cast<I>(Str(j, '\'', (f_ & FlagQuotedNames) ? 0 : '"', false));
    } else if (T(j) == '"' && !(f_ & FlagQuotedNames)) {
      r_ = j + static_cast<I>(Str(j, '"', '\'', false));
    } else {
      return false;
    }
    Append('?');
    return true;
  }
  return false;
}

void Pass::SingleQuoted() {
  if ((f_ & FlagDollarDialect) && w_ >= 7 && EndsWith("escape ") && r_ < el_ - 1) {
    const void* q = std::memchr(TP(r_ + 1), '\'', static_cast<size_t>(el_ - r_ - 1));
    if (q == nullptr) {
      r_ = rl_;
      return;
    }
    r_ = static_cast<const char*>(q) - TP(0) + 1;
    Append('?');
    return;
  }
  r_ += static_cast<I>(Str(r_, '\'', 0, (f_ & FlagDollarDialect) != 0));
  Append('?');
}

void Pass::DollarQuoted() {
  const void* second =
      r_ + 1 < el_ ? std::memchr(TP(r_ + 1), '$', static_cast<size_t>(el_ - r_ - 1)) : nullptr;
  if (second == nullptr) {
    r_ = rl_;
    return;
  }
  const I j = static_cast<const char*>(second) - TP(0);
  const size_t tag_len = static_cast<size_t>(j - r_ + 1);
  const void* close = memmem(TP(j + 1), static_cast<size_t>(el_ - j - 1), TP(r_), tag_len);
  if (close == nullptr) {
    r_ = rl_;
    return;
  }
  r_ = static_cast<const char*>(close) - TP(0) + static_cast<I>(tag_len);
  Append('?');
}

void Pass::Number(char c, I n) {
  if (chars::IsSign(c)) {
    const char last = Last();
    bool between = w_ >= 1 && (last == '?' || last == '_' || IsLower(last));
    if (!between && w_ >= 2 && last == ' ' && Last(2) == '?') between = true;
    if (between) Append(c);
  }
  if ((f_ & FlagDropDollarBeforeNumber) && w_ > 0 && Last() == '$') --w_;
  if (w_ < rl_) Append('?');
  r_ += n;
}

void Pass::Other(char c) {
  if (c == '.' && !in_version_) {
    if (w_ > 0 && Last() == ' ') {
      D(w_ - 1) = '.';
    } else {
      Append('.');
    }
    ++r_;
    SkipSpaces();
    return;
  }
  if (c == ';') return Separator();
  Append(c);
  ++r_;
  if ((f_ & FlagDollarDialect) && c == '[') return ArrayRule();
  if (((c == '!' || c == ':') && r_ < rl_ && T(r_) == '=') || c == '<' || c == '=' || c == '>') {
    if (w_ >= 2 && Last(2) == ' ') {
      D(w_ - 2) = c;
      --w_;
    }
    SkipSpaces();
    return;
  }
  if (c == '(') {
    // Tested here: most passes track no clause, and the rule is a call into clauses.cpp.
    if (tracking_ && InsertRule()) return;
    return OpenParen();
  }
  if (c == ')') {
    if (w_ >= 2 && Last(2) == ' ') {
      D(w_ - 2) = ')';
      --w_;
    }
    if (inner_ && depth_ == 0) {
      --w_;
      closed_ = true;
      Finish(rl_);
      return;
    }
    --depth_;
    RepeatedGroup();
  }
}

// A ";" ends the statement; the next one is digested by a pass of its own.
void Pass::Separator() {
  if ((f_ & FlagFirstStatementOnly) && !inner_) {
    if (w_ > 0 && Last() == ' ') --w_;
    if (w_ < rl_ - 1) {
      return Spawn(Cont::kFirstOnlyRest, wb_ + w_, rb_ + r_ + 1, el_ - (r_ + 1), false, false);
    }
    r_ = std::max(r_, rl_);
    Finish(rl_);
    return;
  }
  Strip(r_);
  Append(';');
  ++r_;
  if (r_ < el_ && IsSpace(T(r_))) {
    Append(' ');
    ++r_;
  }
  if (r_ >= el_) {
    Finish(rl_);
    return;
  }
  // With no table text pending, this pass has nothing left to do after the next statement
  // but the trim and the stop words, which the chain's last pass does for it (Complete).
  const bool merge = !(strip_tables_ && cl_.tls >= 1);
  Spawn(Cont::kRest, wb_ + w_, rb_ + r_, el_ - r_, false, merge);
}

// Replaces a digit run (and in the hex form the hex run around it) at `pos` by "?"; returns
// where the name continues. (By value: a position passed by reference would live in memory
// throughout the callers' byte loops.)
I Pass::DigitRule(I pos, I end) {
  if (f_ & FlagNoHexInNames) {
    while (pos < end && IsDigit(T(pos))) ++pos;
    Append('?');
    return pos;
  }
  I h = 0;
  while (pos + h < end && IsHexDigit(T(pos + h))) ++h;
  I t = 0;
  while (t < w_ && (IsHexDigit(Last(t + 1)) || Last(t + 1) == '?')) ++t;
  sh_->work.bytes_searched += static_cast<uint64_t>(t);
  if (t > 1 || h > 1 || (t == 1 && Last() == '?')) {
    w_ -= t;
    pos += h;
  } else {
    ++pos;
  }
  Append('?');
  return pos;
}

// A hex letter after "_" starts a hex run when hex letters and then a digit follow.
bool Pass::HexRunAt(I pos, I end) const {
  if (f_ & FlagNoHexInNames) return false;
  if (!IsHexLetter(T(pos)) || pos == 0 || T(pos - 1) != '_') return false;
  I j = pos + 1;
  while (j < end && IsHexLetter(T(j))) ++j;
  return j < end && IsDigit(T(j));
}

void Pass::QuotedName(bool record) {
  const char open = T(r_);
  const char close = open == '[' ? ']' : open;
  const I t = static_cast<I>(Str(r_, close, 0, false));
  const I room = rl_ - w_;
  const I w0 = w_;
  const I end = r_ + t;
  Append(open);
  I pos = r_ + 1;
  if (sh_->preserve_all) {
    CopyLower(pos, end);
    r_ = end;
    return;
  }
  if (sh_->preserve != nullptr && t > 2) {
    const I m = AnchoredMatch(*sh_->preserve, TP(pos), t - 2);
    if (m > 0) {
      if (m == t - 2) {
        CopyLower(pos, end);
        r_ = end;
        return;
      }
      CopyLower(pos, pos + m);
      pos += m;
    }
  }
  const I s3 = w_;
  while (pos < end) {
    const char c = T(pos);
    if (IsUpper(c)) {
      Append(ToLower(c));
      ++pos;
    } else if (IsDigit(c) || HexRunAt(pos, end)) {
      pos = DigitRule(pos, end);
    } else {
      Append(c);
      ++pos;
    }
  }
  if (w_ - w0 > room) w_ = s3;
  if (record && strip_tables_ && cl_.slot_open && !in_version_ && cl_.tle < 0 && w_ > s3) {
    sh_->lists->names.emplace_back(&D(s3 - 1), static_cast<size_t>(w_ - (s3 - 1)));
    cl_.size_sum += w_ - (s3 - 1);
    cl_.slot_open = false;
  }
  r_ = end;
}

void Pass::Word() {
  const I w0 = w_, o = r_;
  sh_->saved_n = 0;
  if (w0 > 0 && Last() == '(') {
    sh_->saved_n = std::min<I>(6, el_ - o);
    std::memcpy(sh_->saved, TP(o), static_cast<size_t>(sh_->saved_n));
    sh_->work.bytes_moved += static_cast<uint64_t>(sh_->saved_n);
  }
  if (sh_->preserve_all) {
    I j = r_ + 1;
    while (j < el_ && (IsWord(T(j)) || T(j) == '$')) ++j;
    CopyLower(r_, j);
    r_ = j;
  } else if (sh_->preserve != nullptr) {
    const I m = AnchoredMatch(*sh_->preserve, TP(r_), el_ - r_);
    if (m > 0) {
      CopyLower(r_, r_ + m);
      r_ += m;
    }
  }
  // Locals: the compiler must assume that writes to the buffer change the members.
  char* const d = dig_;
  const char* const t = text_;
  const I el = el_;
  I w = w_, r = r_;
  // Letters, "_" and "$" are copied lowered, one test per byte; only "a" to "f" right after
  // "_" (which may start a hex run) and digits take the slow way.
  bool after_underscore = r > 0 && t[r - 1] == '_';
  while (r < el) {
    const char c = t[r];
    const uint16_t cls = chars::Class(c);
    const uint16_t copied =
        after_underscore ? uint16_t{chars::kNameCopy} : uint16_t{chars::kNameCopy | chars::kLower};
    if (cls & copied) {
      d[w++] = (cls & chars::kUpper) ? static_cast<char>(c + ('a' - 'A')) : c;
      after_underscore = c == '_';
      ++r;
    } else if ((cls & chars::kDigit) || HexRunAt(r, el)) {
      w_ = w;
      r = DigitRule(r, el);
      w = w_;
      after_underscore = false;  // the run ends in a digit or hex letter
    } else if (cls & chars::kLower) {
      d[w++] = c;
      after_underscore = false;
      ++r;
    } else {
      break;
    }
  }
  w_ = w;
  r_ = r;
  AfterWord(w0, o);
}

void Pass::AfterWord(I w0, I o) {
  const char last = Last();
  if (last == 'l' || last == 'e' || last == 'n') Keywords(o);
  if (w_ > rl_) {
    while (w_ > 1) {
      const char c = Last();
      --w_;
      if (!(IsLower(c) || c == '_' || c == '?')) break;
    }
  }
  if (w_ - w0 == 6 && w0 > 0 && D(w0 - 1) == '(' && std::memcmp(&D(w0), "select", 6) == 0) {
    return SubSelect(w0, o);
  }
  if (!in_version_ && tracking_) Track(w0);
}

// The null, boolean and START_REPLICATION rules after a word that ends in l, e or n.
void Pass::Keywords(I o) {
  if (w_ >= 6 && EndsWith("null") && !(w_ >= 9 && EndsWith("is null")) &&
      !(w_ >= 13 && EndsWith("is not null"))) {
    if ((f_ & FlagNullAsLiteral) || EndsWith("=null") || EndsWith("= null")) ReplaceTail(4, '?');
  } else if (w_ >= 6 && EndsWith("true")) {
    ReplaceTail(4, '?');
  } else if (w_ >= 7 && EndsWith("false")) {
    ReplaceTail(5, '?');
  }
  if ((f_ & FlagDollarDialect) && !EndsWith("null") && !EndsWith("true") && !EndsWith("false") &&
      w_ == o + 17 && r_ < rl_ && EndsWith("start_replication")) {
    I j = r_;
    while (j < el_ && IsSpace(T(j))) ++j;
    I k = j;
    while (k < el_ && !IsSpace(T(k))) ++k;
    // " ?" needs two consumed bytes, so that the digest never passes the read position.
    if (k > j && !(k - j == 4 && IEq(TP(j), "slot")) && k - r_ >= 2) {
      AppendStr(" ?");
      r_ = k;
    }
  }
}

}  // namespace qx::digest::internal
