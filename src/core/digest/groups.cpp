// The rules of a pass for parenthesised text: IN and VALUES lists, arrays, sub-selects and
// repeated groups.
#include <string.h>

#include <algorithm>
#include <cstring>

#include "core/digest/pass.h"

namespace qx::digest::internal {

namespace {

// Only the most recent groups are looked back at: a walk over all of them at every ")" would
// make a text of many distinct groups quadratic, and a repeat of more than this many groups
// at once does not occur in real statements.
constexpr I kGroupsLookedBack = 64;

uint16_t Pair(const char* p) {
  uint16_t u;
  std::memcpy(&u, p, sizeof u);
  return u;
}

uint32_t Quad(const char* p) {
  uint32_t u;
  std::memcpy(&u, p, sizeof u);
  return u;
}

}  // namespace

void Pass::SubSelect(I w0, I o) {
  if (sh_->saved_n > 0) {
    std::memcpy(TP(o), sh_->saved, static_cast<size_t>(sh_->saved_n));
    sh_->work.bytes_moved += static_cast<uint64_t>(sh_->saved_n);
  }
  if (strip_tables_ && cl_.slot_open) {
    sh_->lists->names.emplace_back("...");
    cl_.size_sum += 3;
    cl_.slot_open = false;
  }
  w_ = w0;
  sub_from_ = o;
  Spawn(Cont::kSubSelect, wb_ + w0, rb_ + o, el_ - o, true, false);
}

void Pass::EndSubSelect(const Outcome& c) {
  truncated_ = truncated_ || c.truncated;
  bool paren = false;
  if (w_ + c.len <= rl_) {
    w_ += c.len;
    if (c.closed && w_ < rl_) {
      Append(')');
      paren = true;
    }
  } else {
    I k = std::min(c.len, rl_ - w_ + 1);
    const I k0 = k;
    while (k > 0 && D(w_ + k - 1) != ' ') --k;
    sh_->work.bytes_searched += static_cast<uint64_t>(k0 - k);
    w_ += std::max<I>(k, 0);
  }
  r_ = AfterChild(c, sub_from_);
  if (c.stop) {
    stop_ = true;
    Finish(r_);
    return;
  }
  if (paren) RepeatedGroup();
}

void Pass::OpenParen() {
  sh_->lists->open.push_back(w_);
  if ((w_ >= 5 && EndsWith("in(") && !IsWord(Last(4))) ||
      (w_ >= 6 && EndsWith("in (") && !IsWord(Last(5)))) {
    return InList();
  }
  if ((w_ >= 7 && EndsWith("value(") && !IsWord(Last(7))) ||
      (w_ >= 8 && EndsWith("values(") && !IsWord(Last(8))) ||
      (w_ >= 8 && EndsWith("value (") && !IsWord(Last(8))) ||
      (w_ >= 9 && EndsWith("values (") && !IsWord(Last(9))) || (w_ >= 7 && EndsWith("field(")) ||
      (w_ >= 8 && EndsWith("field ("))) {
    return ValueList();
  }
  ++depth_;
  SkipSpaces();
}

void Pass::InList() {
  bool first = true;
  for (;;) {
    SkipSpaces();
    if (r_ >= rl_) break;
    const char c = T(r_);
    if (c == '/' && r_ + 1 < rl_ && T(r_ + 1) == '*') {
      r_ += static_cast<I>(Comment(r_).consumed);
      continue;
    }
    if (IsAlpha(c)) {
      I j = r_;
      while (j < rl_ && IsWord(T(j))) ++j;
      if (first && j < rl_ && j - r_ == 6 && IEq(TP(r_), "select")) {
        sub_from_ = r_;
        Spawn(Cont::kInSelect, wb_ + w_, rb_ + r_, el_ - r_, true, false);
        return;
      }
      if (j - r_ == 4 && IEq(TP(r_), "null")) {
        r_ = j;
        first = false;
        continue;
      }
      const I w0 = w_;
      for (I k = r_; k < j; ++k) Append(T(k));
      w_ = w0 + static_cast<I>(digestValue(&D(w0), static_cast<size_t>(w_ - w0), true));
      if (w_ > 0 && Last() == '_') D(w_ - 1) = '?';
      r_ = j;
      SkipSpaces();
      if (r_ >= rl_) break;
      if (T(r_) == ',') {
        Append(',');
        ++r_;
      }
      continue;
    }
    size_t n = skipNumberLiteral(TextFrom(r_), Digest());
    if (n > 0) {
      r_ += static_cast<I>(n);
      first = false;
      continue;
    }
    if (!InListOther(c)) break;
    first = false;
  }
  InListEnd(first, false);
}

// One non-word element of an IN list; false when it ends the list.
bool Pass::InListOther(char c) {
  if (c == '\'') {
    r_ += static_cast<I>(Str(r_, '\'', SingleAlt(), (f_ & FlagDollarDialect) != 0));
  } else if (c == '"' && !(f_ & FlagQuotedNames)) {
    r_ += static_cast<I>(Str(r_, '"', '\'', (f_ & FlagDollarDialect) != 0));
  } else if (QuoteOpensName(c)) {
    QuotedName(false);
  } else if (c == '%' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' || c == '=' ||
             c == '>') {
    Append(c);
    ++r_;
  } else if (c == ',' || c == '?') {
    ++r_;
  } else if ((f_ & FlagDollarDialect) && c == '$' && r_ < rl_ - 1 && IsDigit(T(r_ + 1))) {
    ++r_;
    while (r_ < rl_ && IsDigit(T(r_))) ++r_;
  } else if ((f_ & FlagDollarDialect) && c == '(' && r_ < rl_ - 3) {
    I j = r_ + 1;
    while (j < rl_ && IsSpace(T(j))) ++j;
    if (j >= rl_ || T(j) != '$') return false;
    ++j;
    if (j >= rl_ || !IsDigit(T(j))) return false;
    while (j < rl_ && IsDigit(T(j))) ++j;
    while (j < rl_ && IsSpace(T(j))) ++j;
    if (j >= rl_) {
      r_ = rl_;
    } else if (T(j) == ')') {
      r_ = j + 1;
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

void Pass::InListEnd(bool first, bool paren) {
  if (!first && w_ < rl_ && w_ > 0 && Last() == '(') Append('?');
  if (r_ < rl_ && T(r_) == ')') {
    ++r_;
    Append(')');
    paren = true;
  }
  if (paren) RepeatedGroup();
}

void Pass::EndInSelect(const Outcome& c) {
  bool paren = false;
  if (w_ + c.len <= rl_) {
    w_ += c.len;
    if (w_ < rl_) {
      Append(')');
      paren = true;
    }
  }
  r_ = AfterChild(c, sub_from_);
  if (c.stop) {
    stop_ = true;
    Finish(r_);
    return;
  }
  InListEnd(true, paren);
}

void Pass::ValueList() {
  I d = 1;
  bool empty = true, trailing = false;
  const bool doubled = (f_ & FlagDollarDialect) != 0;
  // The loop visits every byte of a VALUES list: its position is a local, kept in a register
  // (the scanners it calls take the position as an argument).
  const I rl = rl_;
  I r = r_;
  while (r < rl) {
    const char c = T(r);
    // Most bytes of a list are inside its groups and none that a rule below looks for: they
    // pass with one look at their class.
    const uint16_t cls = chars::Class(c);
    if (d > 0 && !(cls & chars::kValueMark)) [[likely]] {
      if (empty && !(cls & chars::kSpace)) empty = false;
      ++r;
      continue;
    }
    if (c == '"' && !(f_ & FlagQuotedNames)) {
      r += static_cast<I>(Str(r, '"', '\'', doubled));
      empty = false;
    } else if (c == '\'') {
      r += static_cast<I>(Str(r, '\'', SingleAlt(), doubled));
      empty = false;
    } else if (c == '(') {
      ++d;
      trailing = false;
      ++r;
    } else if (c == ')') {
      if (d == 0) break;
      --d;
      ++r;
    } else if (c == ',') {
      trailing = d == 0;
      ++r;
    } else if (c == '/') {
      if (r < rl - 2 && T(r + 1) == '*') {
        r += static_cast<I>(Comment(r).consumed);
      } else {
        ++r;
      }
    } else if (d > 0) {
      if (empty && !IsSpace(c)) empty = false;  // a test, not a store, once it is known
      ++r;
    } else if (chars::IsListEnd(c) || (c == '!' && r + 1 < rl && T(r + 1) == '=')) {
      break;
    } else {
      ++r;
    }
  }
  r_ = r;
  bool paren = false;
  if (w_ < rl_) {
    if (!empty) Append('?');
    if (w_ < rl_) {
      Append(')');
      paren = true;
      if (trailing && r_ < rl_) Append(',');
    }
  }
  if (r_ >= rl_) return;
  if (IsSpace(T(r_ - 1))) Append(' ');
  if (paren) RepeatedGroup();
}

void Pass::ArrayRule() {
  if (!((w_ >= 8 && EndsWith("array[") && !IsWord(Last(7))) ||
        (w_ >= 9 && EndsWith("array [") && !IsWord(Last(8))))) {
    return;
  }
  I dep = 1;
  bool empty = true;
  while (r_ < rl_ && dep > 0) {
    const char c = T(r_);
    if (IsDigit(c)) {
      empty = false;
    } else if (c == '[') {
      ++dep;
      empty = false;
    } else if (c == ']') {
      if (--dep == 0) break;
    }
    ++r_;
  }
  if (!empty) Append('?');
  if (r_ < rl_) {
    ++r_;
    Append(']');
  }
}

// Drops a parenthesised group (with the separator before it) that repeats the text before it.
void Pass::RepeatedGroup() {
  I v = w_;
  const char* const d = sh_->buf + wb_;
  Lists& l = *sh_->lists;
  const I* const open = l.open.data() + lists_.open;
  const I* const close = l.close.data() + lists_.close;
  const I k =
      static_cast<I>(l.open.size() - lists_.open) - static_cast<I>(l.close.size() - lists_.close);
  const I n = static_cast<I>(l.close.size() - lists_.close);
  const I lo = std::max<I>({0, -k, n - kGroupsLookedBack});
  I keep_open = -1, keep_close = -1;
  uint64_t looked = static_cast<uint64_t>(std::max<I>(n - lo, 0));
  // A repeat needs 1 < x < v - 1, so v > 2 and x >= 2; it ends with the group's last bytes
  // twice, which rule out most earlier groups with two loads: four bytes where the repeat is
  // that long, else two. (Where x < 4, a repeat of four bytes would need v > 2 * x.)
  if (v > 2) {
    uint16_t tail = Pair(d + v - 2);
    uint32_t tail4 = v >= 4 ? Quad(d + v - 4) : 0;
    for (I i = n - 1; i >= lo; --i) {
      const I x = close[i];
      if (v - x < 4) {
        if (x < 2 || Pair(d + x - 2) != tail) continue;
      } else if (x < 4 || Quad(d + x - 4) != tail4) {
        continue;
      }
      if (!(x < open[i + k] && v > x + 1 && v <= 2 * x)) continue;
      const I s = 2 * x - v;
      if (d[x] != d[s]) continue;
      looked += static_cast<uint64_t>(v - x);
      if (std::memcmp(d + x, d + s, static_cast<size_t>(v - x)) == 0) {
        v = x;
        tail = Pair(d + v - 2);
        tail4 = v >= 4 ? Quad(d + v - 4) : 0;
        keep_open = i + k;
        keep_close = i;
      }
    }
  }
  sh_->work.bytes_searched += looked;
  if (keep_close >= 0) {
    w_ = v;
    l.open.resize(lists_.open + static_cast<size_t>(keep_open));
    l.close.resize(lists_.close + static_cast<size_t>(keep_close));
  }
  l.close.push_back(v);
}

}  // namespace qx::digest::internal
