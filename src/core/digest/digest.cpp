#include "core/digest/digest.h"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "core/digest/chars.h"
#include "core/digest/limits.h"
#include "core/digest/scan.h"

namespace qx::digest {

using chars::IsAlnum;
using chars::IsAlpha;
using chars::IsDigit;
using chars::IsHexDigit;
using chars::IsHexLetter;
using chars::IsLower;
using chars::IsSpace;
using chars::IsUpper;
using chars::IsWord;
using chars::ToLower;

std::string GetVerb(std::string_view d) {
  const size_t n = d.size();
  size_t p = 0;
  while (p < n) {
    if (n - p >= 3 && d.compare(p, 3, "/*!") == 0) {
      size_t q = d.find("*/", p + 2);
      if (q == std::string_view::npos) return {};
      p = q + 2;
      continue;
    }
    if (IsSpace(d[p])) {
      while (p < n && IsSpace(d[p])) ++p;
      continue;
    }
    if (d[p] == '(') {
      ++p;
      continue;
    }
    size_t q = p;
    while (q < n && (IsLower(d[q]) || (q > p && d[q] == '_'))) ++q;
    if (q < n && static_cast<unsigned char>(d[q]) >= 0x7F) return {};
    return std::string(d.substr(p, q - p));
  }
  return {};
}

namespace {

thread_local WorkCounter* tl_counter = nullptr;

using I = ptrdiff_t;  // positions; -1 means unset

// The growing lists of a call's passes, one stack each: a pass's entries follow its parent's and
// are dropped before the parent resumes, so the passes of a deep text share three allocations
// instead of holding their own.
struct Lists {
  std::vector<std::string> names;  // recorded table names
  std::vector<I> open, close;      // group positions of the repeated-group rule
  void Clear() {
    names.clear();
    open.clear();
    close.clear();
  }
};

// Where a pass's entries start in each list.
struct ListStart {
  size_t names, open, close;
};

struct SpawnRequest {
  I wb, rb, avail;
  bool inner;
  bool merge;  // the child takes the parent's place (a ";" chain whose parent has nothing left)
};

// What every pass of one Digest call shares.
struct Shared {
  char* buf;
  I size;
  uint32_t flags;
  char name_delim;
  char tag_delim;
  I max_len;
  std::vector<Tag>* tags;
  std::string* comments;
  const re2::RE2* preserve;
  bool preserve_all;
  const re2::RE2* strip[3];  // insert, select, update
  const std::vector<std::string>* stopwords;
  Lists* lists;
  // What passes hand over through the driver, kept here so that a suspended pass holds only
  // its own state: the top-level statement's verb and the child a pass asks for.
  std::string verb;
  SpawnRequest spawn;
  // The text after a "(" that a word overwrote, put back if the word starts a sub-select.
  char saved[6];
  I saved_n;
  std::string scratch;
  Work work;
};

// What a finished pass hands back to the pass that started it. Positions are absolute for the
// digest and relative to the child's text start for the stop index.
struct Outcome {
  I wb = 0;
  I len = 0;
  I rb = 0;
  I stop_index = -1;
  bool closed = false;
  bool stop = false;
  bool truncated = false;
};

// What a suspended pass does with its child's outcome.
enum class Cont : uint8_t { kNone, kSubSelect, kInSelect, kRest, kFirstOnlyRest };

// The first pass of a ";" chain, whose end the chain's last pass makes.
struct Head {
  I wb = 0, rb = 0, rl = 0;
  bool root = false;
  bool inner = false;
  bool truncated = false;
  std::vector<I> starts;  // where each following statement's digest starts (absolute)
};

// A ";" chain that a pass finishes for the chain's first pass, and the chain's outcome once it
// has. Held by pointer: most passes have none, and a suspended pass should be small.
struct Chain {
  Head head;
  Outcome out;
};

// The first occurrence of a stop word in a digest [0, n) whose bytes from `tail` on are a
// following statement's digest, in which its first occurrence (or -1) is known.
I FirstStopWord(const char* d, I n, const std::string& sw, I tail, I tail_first, Work& work) {
  const I k = static_cast<I>(sw.size());
  const I head_len = std::min(n, tail + k - 1);
  if (head_len >= 0) {
    work.bytes_searched += static_cast<uint64_t>(head_len);
    if (const void* p = memmem(d, static_cast<size_t>(head_len), sw.data(), sw.size())) {
      return static_cast<const char*>(p) - d;
    }
  }
  if (tail_first >= 0 && tail + tail_first + k <= n) return tail + tail_first;
  return -1;
}

bool IEq(const char* p, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    if (ToLower(p[i]) != lit[i]) return false;
  }
  return true;
}

bool OneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (w == s) return true;
  }
  return false;
}

I AnchoredMatch(const re2::RE2& re, const char* p, I n) {
  re2::StringPiece subject(p, static_cast<size_t>(n)), m;
  if (!re.Match(subject, 0, subject.size(), re2::RE2::ANCHOR_START, &m, 1)) return 0;
  return static_cast<I>(m.size());
}

// One left-to-right pass over one statement (or sub-statement). The digest is written from
// `wb_` in the shared buffer, the text is read from `rb_`; wb_ <= rb_ and the write offset never
// passes the read offset, so the pass rewrites text it has already read. A pass that needs a
// sub-statement or the next statement digested suspends itself: Run() returns false, the driver
// runs the child on its explicit stack and hands its outcome to Resume().
class Pass {
 public:
  Pass(Shared* sh, I wb, I rb, I avail, bool inner, bool root)
      : sh_(sh),
        f_(sh->flags),
        wb_(wb),
        rb_(rb),
        dig_(sh->buf + wb),
        text_(sh->buf + rb),
        room_(sh->size - wb),
        inner_(inner),
        root_(root),
        lists_{sh->lists->names.size(), sh->lists->open.size(), sh->lists->close.size()} {
    const I m = sh->max_len;
    if ((f_ & FlagNoMaxLength) != 0 || avail <= m) {
      rl_ = el_ = avail;
    } else {
      el_ = std::min(avail, m + 63);
      rl_ = m;
      truncated_ = cut_ = true;
    }
    if (rl_ <= 0) {
      truncated_ = false;
      done_ = true;
      return;
    }
    strip_tables_ = (f_ & FlagStripTables) || ((f_ & FlagStripSelectWhenCut) && cut_);
    strip_conditions_ = (f_ & FlagStripConditions) || ((f_ & FlagStripConditionsWhenCut) && cut_);
    strip_insert_ = (f_ & FlagStripInsertColumns) != 0;
    strip_select_ = (f_ & FlagStripSelectColumns) || ((f_ & FlagStripSelectWhenCut) && cut_);
    strip_update_ = (f_ & FlagStripUpdateColumns) || ((f_ & FlagStripUpdateWhenCut) && cut_);
    insert_expr_ = !strip_insert_ && sh->strip[0] != nullptr;
    select_expr_ = !strip_select_ && sh->strip[1] != nullptr;
    update_expr_ = !strip_update_ && sh->strip[2] != nullptr;
    mark_case_ = (f_ & FlagMarkCaseEnd) && !strip_tables_ && !strip_conditions_ && !strip_insert_ &&
                 !strip_select_ && !strip_update_ && !insert_expr_ && !select_expr_ &&
                 !update_expr_;
    tracking_ = strip_tables_ || strip_conditions_ || strip_insert_ || strip_select_ ||
                strip_update_ || insert_expr_ || select_expr_ || update_expr_ || mark_case_;
    if (tracking_) cl_ = kNoClauses;
    SkipSpaces();
  }

  // Runs until the pass has finished (true) or needs a child pass (false, see spawn()).
  bool Run() {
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

  Outcome outcome() const {
    if (chain_) return chain_->out;
    return Outcome{wb_, w_, rb_, stop_index_, closed_, stop_, truncated_};
  }

  // Drops this pass's entries from the shared lists: it has finished, or a pass takes its place.
  void DropLists() {
    Lists& l = *sh_->lists;
    l.names.resize(lists_.names);
    l.open.resize(lists_.open);
    l.close.resize(lists_.close);
  }

  // Hands the chain over to this pass's next statement, whose digest starts at `next_wb`.
  std::unique_ptr<Chain> TakeChainForNext(I next_wb) {
    std::unique_ptr<Chain> c = std::move(chain_);
    if (!c) c = std::make_unique<Chain>(Chain{Head{wb_, rb_, rl_, root_, inner_, false, {}}, {}});
    c->head.truncated = c->head.truncated || truncated_;
    c->head.starts.push_back(next_wb);
    return c;
  }

  // Makes this pass, the next statement of a chain, finish the chain's earlier passes as well.
  void TakeOver(std::unique_ptr<Chain> chain) {
    chain_ = std::move(chain);
    if (done_) Complete();
  }

  void Resume(const Outcome& c) {
    want_child_ = false;
    switch (cont_) {
      case Cont::kSubSelect:
        EndSubSelect(c);
        break;
      case Cont::kInSelect:
        EndInSelect(c);
        break;
      case Cont::kRest:
        truncated_ = truncated_ || c.truncated;
        w_ = (c.wb - wb_) + c.len;
        r_ = std::max(r_, rl_);
        Finish(rl_);
        break;
      case Cont::kFirstOnlyRest:
        if (c.len > 0) {
          const I k = std::min<I>(4, rl_ - w_);
          for (I i = 0; i < k; ++i) Append(";..."[i]);
          truncated_ = true;
        }
        r_ = std::max(r_, rl_);
        Finish(rl_);
        break;
      case Cont::kNone:
        break;
    }
    cont_ = Cont::kNone;
  }

 private:
  // ---- buffer access ----
  char& D(I i) { return dig_[i]; }
  char T(I i) const { return text_[i]; }
  char* TP(I i) { return text_ + i; }
  std::string_view Digest() const { return {dig_, static_cast<size_t>(w_)}; }
  std::string_view TextFrom(I i) const { return {text_ + i, static_cast<size_t>(el_ - i)}; }

  void Append(char c) {
    if (w_ >= room_) return;  // cannot happen: the digest stays within the text
    dig_[w_++] = c;
  }
  void AppendStr(std::string_view s) {
    for (char c : s) Append(c);
  }
  template <size_t N>
  bool EndsWith(const char (&s)[N]) const {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(w_) < n) return false;
    // Compared from the end, byte by byte: most texts differ in their last bytes, and a call
    // to memcmp for a few bytes costs more than the comparison.
    const char* end = dig_ + w_;
    for (size_t j = 1; j <= n; ++j) {
      if (end[-static_cast<I>(j)] != s[n - j]) return false;
    }
    return true;
  }
  char Last(I back = 1) const { return w_ >= back ? dig_[w_ - back] : '\0'; }
  void SkipSpaces() {
    while (r_ < rl_ && IsSpace(T(r_))) ++r_;
  }
  size_t Str(I at, char quote, char alt, bool doubled) const {
    return skipStringliteral(TextFrom(at), quote, alt, doubled);
  }
  CommentScan Comment(I at) {
    return skipDashStarComment(TP(at), static_cast<size_t>(el_ - at), *sh_->tags, sh_->name_delim,
                               sh_->tag_delim, f_, *sh_->comments);
  }
  char SingleAlt() const { return (f_ & FlagBacktickDialect) && !(f_ & FlagQuotedNames) ? '"' : 0; }

  void Spawn(Cont cont, I wb, I rb, I avail, bool inner, bool merge) {
    cont_ = cont;
    sh_->spawn = SpawnRequest{wb, rb, avail, inner, merge};
    want_child_ = true;
  }

  // ---- token rules ----
  void Token() {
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
  void Blanks() {
    if (w_ > 0 && Last() != ' ') Append(' ');
    SkipSpaces();
  }

  bool QuoteOpensName(char c) const {
    return (c == '`' && (f_ & FlagBacktickDialect)) || (c == '"' && (f_ & FlagQuotedNames)) ||
           (c == '[' && (f_ & FlagBracketDialect));
  }

  void BlockComment() {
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
  bool LineComment(bool dash) {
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

  bool BacktickString(char c, bool has_next, char next) {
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

  void SingleQuoted() {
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

  void DollarQuoted() {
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

  void Number(char c, I n) {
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

  void Other(char c) {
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
      if (InsertRule()) return;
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

  // ---- names ----
  // Replaces a digit run (and in the hex form the hex run around it) at `pos` by "?"; returns
  // where the name continues. (By value: a position passed by reference would live in memory
  // throughout the callers' byte loops.)
  I DigitRule(I pos, I end) {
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
  bool HexRunAt(I pos, I end) const {
    if (f_ & FlagNoHexInNames) return false;
    if (!IsHexLetter(T(pos)) || pos == 0 || T(pos - 1) != '_') return false;
    I j = pos + 1;
    while (j < end && IsHexLetter(T(j))) ++j;
    return j < end && IsDigit(T(j));
  }

  void CopyLower(I from, I to) {
    for (I k = from; k < to; ++k) Append(ToLower(T(k)));
  }

  void QuotedName(bool record) {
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

  void Word() {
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
      const uint16_t copied = after_underscore ? uint16_t{chars::kNameCopy}
                                               : uint16_t{chars::kNameCopy | chars::kLower};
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

  void ReplaceTail(I n, char c) {
    w_ -= n;
    Append(c);
  }

  void AfterWord(I w0, I o) {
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
  void Keywords(I o) {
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

  // ---- lists and sub-statements ----
  void SubSelect(I w0, I o) {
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

  // Where the text continues after a child pass; always past where the child started.
  I AfterChild(const Outcome& c, I started) const {
    return std::max(c.rb + c.stop_index + 1 - rb_, started + 1);
  }

  void EndSubSelect(const Outcome& c) {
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

  void OpenParen() {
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

  void InList() {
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
  bool InListOther(char c) {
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

  void InListEnd(bool first, bool paren) {
    if (!first && w_ < rl_ && w_ > 0 && Last() == '(') Append('?');
    if (r_ < rl_ && T(r_) == ')') {
      ++r_;
      Append(')');
      paren = true;
    }
    if (paren) RepeatedGroup();
  }

  void EndInSelect(const Outcome& c) {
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

  void ValueList() {
    I d = 1;
    bool empty = true, trailing = false;
    const bool doubled = (f_ & FlagDollarDialect) != 0;
    // The loop visits every byte of a VALUES list: its position is a local, kept in a register
    // (the scanners it calls take the position as an argument).
    const I rl = rl_;
    I r = r_;
    while (r < rl) {
      const char c = T(r);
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

  void ArrayRule() {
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
  // Only the most recent groups are looked back at: a walk over all of them at every ")" would
  // make a text of many distinct groups quadratic, and a repeat of more than this many groups
  // at once does not occur in real statements.
  static constexpr I kGroupsLookedBack = 64;
  static uint16_t Pair(const char* p) {
    uint16_t u;
    std::memcpy(&u, p, sizeof u);
    return u;
  }
  static uint32_t Quad(const char* p) {
    uint32_t u;
    std::memcpy(&u, p, sizeof u);
    return u;
  }
  void RepeatedGroup() {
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

  // ---- statements ----
  void Separator() {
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

  bool InsertRule() {
    if (!(tracking_ && cl_.ins_start > 0 && (strip_insert_ || (insert_expr_ && InsertMatches()))))
      return false;
    if (rl_ >= w_ + 4) AppendStr("...)");
    stop_ = true;
    closed_ = false;
    truncated_ = false;
    stop_index_ = rl_ - 1;
    if (root_) sh_->verb = GetVerb(Digest());
    Complete();
    return true;
  }

  // The INSERT expression sees the digest so far followed by the text from the write offset.
  bool InsertMatches() {
    const re2::RE2* re = sh_->strip[0];
    if (re == nullptr) return false;
    re2::StringPiece subject;
    if (wb_ == rb_) {
      subject = re2::StringPiece(sh_->buf + wb_, static_cast<size_t>(rl_));
    } else {
      std::string& s = sh_->scratch;
      s.assign(sh_->buf + wb_, static_cast<size_t>(std::min(w_, rl_)));
      if (w_ < rl_) s.append(sh_->buf + rb_ + w_, static_cast<size_t>(rl_ - w_));
      subject = s;
      sh_->work.bytes_moved += s.size();
    }
    sh_->work.bytes_searched += subject.size();
    return re2::RE2::PartialMatch(subject, *re);
  }

  bool DigestMatches(settings::StripVerb v) {
    const re2::RE2* re = sh_->strip[static_cast<int>(v)];
    if (re != nullptr) sh_->work.bytes_searched += static_cast<uint64_t>(w_);
    return re != nullptr &&
           re2::RE2::PartialMatch(re2::StringPiece(sh_->buf + wb_, static_cast<size_t>(w_)), *re);
  }

  // ---- clause tracking ----
  void Track(I w0) {
    if (w_ <= w0) return;
    const std::string_view word(&D(w0), static_cast<size_t>(w_ - w0));
    const I v = w_;
    if (strip_tables_ && cl_.tle < 0) {
      if (!cl_.select_seen) {
        if (word == "select") cl_.select_seen = true;
      } else if (!cl_.slot_open && (word == "from" || word == "join")) {
        cl_.slot_open = true;
        if (cl_.tls < 0) cl_.tls = v;
      } else if (cl_.slot_open) {
        sh_->lists->names.emplace_back(word);
        cl_.size_sum += static_cast<I>(word.size());
        cl_.slot_open = false;
      } else if (cl_.tls >= 0 && OneOf(word, {"where", "limit", "group", "order", "having"})) {
        cl_.tle = w0;
      }
    }
    if (strip_conditions_ && cl_.cond_end < 0) {
      if (word == "where") {
        if (cl_.where_pos < 0) cl_.where_pos = v;
      } else if (cl_.where_pos >= 0 && OneOf(word, {"limit", "group", "order", "having", "union",
                                                    "intersect", "for", "lock", "except", "into",
                                                    "fetch", "window", "offset", "procedure"})) {
        cl_.cond_end = w0;
      }
    }
    if ((strip_select_ || select_expr_) && cl_.sel_start != 0 && cl_.from_pos < 0) {
      if (cl_.sel_start < 0) {
        if (word == "select") {
          cl_.sel_start = v;
          cl_.stmt = Stmt::kSelect;
          cl_.sel_depth = depth_;
          strip_insert_ = insert_expr_ = strip_update_ = update_expr_ = false;
        } else if (word == "explain") {
          strip_insert_ = insert_expr_ = strip_update_ = update_expr_ = false;
          cl_.explain_seen = true;
        } else if (!cl_.explain_seen) {
          strip_select_ = select_expr_ = false;
        }
      } else if (word == "from" && depth_ == cl_.sel_depth) {
        if (w0 - cl_.sel_start < 12) {
          cl_.sel_start = 0;
        } else {
          cl_.from_pos = w0;
        }
      }
    }
    if ((strip_update_ || update_expr_) && cl_.upd_start != 0 && cl_.upd_where < 0) {
      if (cl_.upd_start < 0) {
        if (word == "update") {
          cl_.upd_start = v;
          cl_.stmt = Stmt::kUpdate;
          strip_select_ = select_expr_ = insert_expr_ = strip_insert_ = false;
        } else {
          strip_update_ = update_expr_ = false;
        }
      } else if (word == "set" && cl_.set_depth < 0 && depth_ == 0) {
        cl_.upd_start = v;
        cl_.set_depth = 0;
      } else if (word == "where" && depth_ == cl_.set_depth) {
        if (w0 - cl_.upd_start < 12) {
          cl_.upd_start = 0;
        } else {
          cl_.upd_where = w0;
        }
      }
    }
    if (strip_insert_ || insert_expr_) {
      if (cl_.ins_start < 0) {
        if (word == "insert" || word == "replace") {
          cl_.ins_start = v;
          strip_select_ = select_expr_ = strip_update_ = update_expr_ = false;
        } else {
          strip_insert_ = insert_expr_ = false;
        }
      } else if (word == "set") {
        if (strip_insert_ || (insert_expr_ && InsertMatches())) {
          if (el_ >= v + 10) AppendStr(" <columns>");
          r_ = std::max(r_, rl_);
          return;
        }
        strip_insert_ = insert_expr_ = false;
      }
    }
    if (mark_case_) {
      if (word == "case") {
        ++cl_.case_count;
        if (cl_.case_pos < 0) {
          cl_.case_pos = v;
          cl_.case_depth = depth_;
        }
      } else if (word == "end" && cl_.case_count >= 1) {
        --cl_.case_count;
        if (cl_.case_count == 0 && depth_ == cl_.case_depth) {
          D(cl_.case_pos) = '~';
          std::memcpy(&D(cl_.case_pos + 1), "end", 3);
          w_ = cl_.case_pos + 4;
          cl_.case_pos = cl_.case_depth = -1;
        }
      }
    }
  }

  // Replaces [from, to) of the digest by a text no longer than it; the rest moves left.
  void Replace(I from, I to, std::string_view text) {
    sh_->work.bytes_moved += static_cast<uint64_t>(w_ - to) + text.size();
    std::memmove(&D(from) + text.size(), &D(to), static_cast<size_t>(w_ - to));
    std::memcpy(&D(from), text.data(), text.size());
    w_ += static_cast<I>(text.size()) - (to - from);
  }

  // Moves the clause positions at or after `at` by `delta` (after a replacement before them).
  void ShiftPositions(I at, I delta) {
    for (I* p : {&cl_.sel_start, &cl_.from_pos, &cl_.upd_start, &cl_.upd_where, &cl_.ins_start,
                 &cl_.where_pos, &cl_.cond_end, &cl_.case_pos, &cl_.tls, &cl_.tle}) {
      if (*p >= at) *p += delta;
    }
  }

  I StatementStart() const {
    switch (cl_.stmt) {
      case Stmt::kSelect:
        return cl_.sel_start;
      case Stmt::kUpdate:
        return cl_.upd_start;
      case Stmt::kNone:
        break;
    }
    return -1;
  }

  void StripColumns(I from, I to) {
    const I d = to - from;
    Replace(from, to, " <columns> ");
    if (cl_.where_pos > d - 11) {
      cl_.where_pos += 11 - d;
      if (cl_.cond_end >= 0) cl_.cond_end += 11 - d;
    } else {
      cl_.where_pos = 0;
    }
    // The table list follows the columns; its text is made at the end of the pass.
    if (cl_.tls >= to) cl_.tls += 11 - d;
    if (cl_.tle >= to) cl_.tle += 11 - d;
  }

  // End-of-statement stripping; `a` is where the statement ended.
  void Strip(I a) {
    if (!tracking_) return;  // no rule ran: nothing to strip
    using settings::StripVerb;
    if (cl_.sel_start > 0 && cl_.sel_start < cl_.from_pos && cl_.from_pos <= w_ &&
        (!select_expr_ || DigestMatches(StripVerb::kSelect))) {
      StripColumns(cl_.sel_start, cl_.from_pos);
    } else if (cl_.upd_start > 0 && cl_.upd_start < cl_.upd_where && cl_.upd_where <= w_ &&
               (!update_expr_ || DigestMatches(StripVerb::kUpdate))) {
      StripColumns(cl_.upd_start, cl_.upd_where);
    } else if (StatementStart() > 0 && !closed_) {
      const bool strip = (cl_.ins_start >= 1 &&
                          (strip_insert_ || (insert_expr_ && DigestMatches(StripVerb::kInsert)))) ||
                         (cl_.sel_start >= 1 &&
                          (strip_select_ || (select_expr_ && DigestMatches(StripVerb::kSelect)))) ||
                         (cl_.upd_start >= 1 &&
                          (strip_update_ || (update_expr_ && DigestMatches(StripVerb::kUpdate))));
      if (strip) {
        const I m = StatementStart();
        if (a - m < 10) {
          w_ = m;
        } else {
          w_ = m;
          AppendStr(" <columns>");
        }
        cl_.where_pos = 0;
      }
    }
    if (cl_.case_pos > 0 && a - 1 >= cl_.case_pos) {
      w_ = cl_.case_pos;
      Append('~');
    }
    if (cl_.where_pos >= 1) {
      if (cl_.where_pos < cl_.cond_end && cl_.cond_end - cl_.where_pos > 14 && cl_.cond_end <= w_) {
        Replace(cl_.where_pos, cl_.cond_end, " <conditions> ");
      } else if (cl_.cond_end <= cl_.where_pos && r_ - cl_.where_pos >= 13) {
        w_ = cl_.where_pos;
        AppendStr(" <conditions>");
      }
    }
    cl_.sel_start = cl_.upd_start = cl_.ins_start = cl_.from_pos = cl_.upd_where = cl_.where_pos =
        cl_.cond_end = -1;
    cl_.case_pos = cl_.case_depth = -1;
    cl_.case_count = 0;
  }

  void TableText() {
    if (!tracking_ || cl_.tls < 1) return;
    std::string text = buildTablesText(
        std::span<std::string>(sh_->lists->names).subspan(lists_.names), cl_.size_sum);
    sh_->work.bytes_moved += text.size();
    const I n = static_cast<I>(text.size());
    if (cl_.tle >= 0) {
      if (cl_.tle > cl_.tls && n < cl_.tle - cl_.tls && cl_.tle <= w_) {
        const I old_end = cl_.tle;
        const I delta = n - (cl_.tle - cl_.tls);
        Replace(cl_.tls, cl_.tle, text);
        // The clauses after the table list move with it.
        ShiftPositions(old_end, delta);
      }
    } else if (n < r_ - cl_.tls) {
      w_ = cl_.tls;
      AppendStr(text);
    }
  }

  void StopWords() {
    I cut = w_;
    for (const auto& s : *sh_->stopwords) {
      sh_->work.bytes_searched += static_cast<uint64_t>(w_);
      const void* p = memmem(sh_->buf + wb_, static_cast<size_t>(w_), s.data(), s.size());
      if (p == nullptr) continue;
      const I pos = static_cast<const char*>(p) - (sh_->buf + wb_);
      if (pos < cut) cut = pos + static_cast<I>(s.size());
    }
    w_ = cut;
  }

  void Finish(I a) {
    TableText();
    Strip(a);
    while (w_ > 0 && (Last() == ' ' || Last() == ';')) --w_;
    if (!inner_) {
      if (root_) sh_->verb = GetVerb(Digest());
      StopWords();
    }
    stop_index_ = r_ - 1;
    Complete();
  }

  // Marks the pass done; a pass that took over a ";" chain also ends the chain's first pass.
  void Complete() {
    done_ = true;
    if (!chain_) return;
    const Head& head = chain_->head;
    // The earlier statements of the chain end, last first, as each would have after its next
    // statement's digest was appended: trim, then (top level) verb and stop words.
    const auto& words = *sh_->stopwords;
    char* const buf = sh_->buf;
    I end = wb_ + w_;
    I from = wb_;
    std::vector<I> first(words.size(), -1);  // per stop word, in the digest from `from`
    for (size_t j = 0; j < words.size(); ++j) {
      sh_->work.bytes_searched += static_cast<uint64_t>(end - from);
      if (const void* p = memmem(buf + from, static_cast<size_t>(end - from), words[j].data(),
                                 words[j].size())) {
        first[j] = static_cast<const char*>(p) - (buf + from);
      }
    }
    for (size_t k = head.starts.size(); k-- > 0;) {
      const I b = k == 0 ? head.wb : head.starts[k - 1];
      while (end > b && (buf[end - 1] == ' ' || buf[end - 1] == ';')) --end;
      if (k == 0 && head.root) {
        sh_->verb = GetVerb(std::string_view(buf + b, static_cast<size_t>(end - b)));
      }
      if (k == 0 && head.inner) break;
      const I tail = from - b;
      I cut = end - b;
      for (size_t j = 0; j < words.size(); ++j) {
        first[j] = FirstStopWord(buf + b, end - b, words[j], tail, first[j], sh_->work);
        if (first[j] >= 0 && first[j] < cut) cut = first[j] + static_cast<I>(words[j].size());
      }
      end = b + cut;
      for (size_t j = 0; j < words.size(); ++j) {
        if (first[j] >= 0 && first[j] + static_cast<I>(words[j].size()) > cut) first[j] = -1;
      }
      from = b;
    }
    chain_->out = Outcome{
        head.wb, end - head.wb, head.rb, head.rl - 1, false, false, head.truncated || truncated_};
  }

  enum class Stmt : uint8_t { kNone, kSelect, kUpdate };

  Shared* sh_;
  uint32_t f_;
  I wb_, rb_;
  // The digest's and the text's start in the shared buffer, and the room after the former: one
  // load fewer per byte than going through sh_.
  char* dig_;
  char* text_;
  I room_;
  // w_ and r_ are kept apart: a 16-byte load of both right after their stores stalls.
  I w_ = 0;
  I rl_ = 0, el_ = 0;
  I r_ = 0;
  bool inner_, root_;
  bool in_version_ = false, truncated_ = false, cut_ = false, closed_ = false, stop_ = false;
  bool done_ = false, want_child_ = false;
  I depth_ = 0;
  I stop_index_ = -1;

  Cont cont_ = Cont::kNone;
  I sub_from_ = 0;
  std::unique_ptr<Chain> chain_;
  ListStart lists_;

  // Clause state.
  bool strip_tables_ = false, strip_conditions_ = false, strip_insert_ = false;
  bool strip_select_ = false, strip_update_ = false;
  bool insert_expr_ = false, select_expr_ = false, update_expr_ = false, mark_case_ = false;
  bool tracking_ = false;  // some clause rule is on; they only ever turn off
  // The clause positions, set only while a clause rule is on (tracking_): a pass without one
  // never writes them, so a deep text's passes take fewer cache lines.
  struct Clauses {
    I sel_start, sel_depth, from_pos;
    I upd_start, set_depth, upd_where, ins_start;
    Stmt stmt;
    I where_pos, cond_end, case_pos, case_depth;
    I case_count;
    bool select_seen, explain_seen, slot_open;
    I tls, tle, size_sum;
  };
  static constexpr Clauses kNoClauses = {-1, -1, -1, -1,    -1,    -1,    -1, Stmt::kNone, -1, -1,
                                         -1, -1, 0,  false, false, false, -1, -1,          0};
  Clauses cl_;  // left unset while !tracking_; last, so that its cache lines stay untouched
};

// The slots of the explicit pass stack, in chunks that never move: a deeper text adds chunks
// and moves no pass, where a growing vector of passes (each several hundred bytes) would move
// them all at every doubling.
class PassStack {
 public:
  PassStack() = default;
  PassStack(const PassStack&) = delete;
  PassStack& operator=(const PassStack&) = delete;
  ~PassStack() { Trim(0, 0); }

  size_t size() const { return size_; }
  Pass& operator[](size_t i) { return chunks_[i / kChunk]->slots[i % kChunk].pass; }
  Pass& front() { return (*this)[0]; }

  template <class... Args>
  void EmplaceBack(Args&&... args) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Chunk>());
    // A chunk kept from an earlier call is reused as it is.
    std::construct_at(&chunks_[size_ / kChunk]->slots[size_ % kChunk].pass,
                      std::forward<Args>(args)...);
    ++size_;
  }

  void PopBack() { std::destroy_at(&(*this)[--size_]); }

  // Destroys the slots from `keep` on and frees the chunks past the first `room` slots' that
  // hold no slot. Memory handed back to the system at every call would come back as page
  // faults at the next deep text, which cost more than its digest.
  void Trim(size_t keep, size_t room) {
    while (size_ > keep) std::destroy_at(&(*this)[--size_]);
    const size_t chunks = (std::max(size_, room) + kChunk - 1) / kChunk;
    if (chunks_.size() > chunks) {
      chunks_.resize(chunks);
      chunks_.shrink_to_fit();
    }
  }

 private:
  static constexpr size_t kChunk = 32;
  union Slot {
    Slot() {}  // the pass is built and destroyed by hand
    ~Slot() {}
    Pass pass;
  };
  struct Chunk {
    Chunk() {}  // not zeroed: its slots are built on use
    Slot slots[kChunk];
  };
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

}  // namespace

DigestResult Digest(std::span<char> text, uint32_t flags, std::span<const std::string> delimiters) {
  DigestResult res;
  const std::string& configured = TagDelimiters();
  std::string_view delims = configured;
  if (!delimiters.empty() && delimiters[0].size() == 2) delims = delimiters[0];
  // Every field is set below: a value-initialised `Shared sh{}` is zeroed with `rep stos`,
  // whose start-up costs as much as digesting a short statement's first words.
  Shared sh;
  sh.buf = text.data();
  sh.size = static_cast<I>(text.size());
  sh.flags = flags;
  sh.name_delim = !delims.empty() ? delims[0] : ' ';
  sh.tag_delim = delims.size() > 1 ? delims[1] : ' ';
  sh.max_len = std::max<I>(MaxDigestLength(), 0);
  sh.tags = &res.Tags;
  sh.comments = &res.Comments;
  sh.preserve = settings::PreserveRegexp();
  sh.preserve_all = settings::PreserveAll();
  sh.strip[0] = settings::ColumnStripRegexp(settings::StripVerb::kInsert);
  sh.strip[1] = settings::ColumnStripRegexp(settings::StripVerb::kSelect);
  sh.strip[2] = settings::ColumnStripRegexp(settings::StripVerb::kUpdate);
  sh.stopwords = &settings::Stopwords();
  // Kept per thread between calls with their storage, up to what this call's text could need.
  thread_local Lists lists;
  constexpr size_t kKeptEntries = 4096;
  const size_t kept_entries = std::max(kKeptEntries, text.size());
  lists.Clear();
  sh.lists = &lists;

  // Sub-statements and following statements run on this explicit stack, never on the call
  // stack: its depth is bounded by the nesting of the text, and a ";" chain takes one slot.
  // The slots are kept per thread between calls, except a deep text's.
  thread_local PassStack stack;
  constexpr size_t kKeptSlots = 64;
  size_t depth = 0;
  auto start = [&](size_t slot, const SpawnRequest& s, bool root) {
    ++sh.work.passes;
    sh.work.max_depth = std::max<uint64_t>(sh.work.max_depth, slot + 1);
    if (slot < stack.size()) {
      // Rebuilt in place: a temporary and a move-assignment of the whole pass cost more than a
      // short statement's digest.
      Pass* p = &stack[slot];
      std::destroy_at(p);
      std::construct_at(p, &sh, s.wb, s.rb, s.avail, s.inner, root);
    } else {
      stack.EmplaceBack(&sh, s.wb, s.rb, s.avail, s.inner, root);
    }
  };
  start(depth++, SpawnRequest{0, 0, sh.size, false, false}, true);
  for (;;) {
    Pass& top = stack[depth - 1];
    if (top.Run()) {
      if (depth == 1) break;
      const Outcome o = top.outcome();
      top.DropLists();
      --depth;
      // A slot past the kept ones is destroyed while its pass is still in the cache, not in
      // a second walk over the whole stack at the end.
      if (depth >= kKeptSlots && depth + 1 == stack.size()) stack.PopBack();
      stack[depth - 1].Resume(o);
      continue;
    }
    const SpawnRequest s = sh.spawn;
    if (s.merge) {
      std::unique_ptr<Chain> chain = top.TakeChainForNext(s.wb);
      top.DropLists();
      start(depth - 1, s, false);
      stack[depth - 1].TakeOver(std::move(chain));
    } else {
      start(depth++, s, false);
    }
  }
  const Outcome o = stack.front().outcome();
  res.Digest = std::string_view(text.data() + o.wb, static_cast<size_t>(o.len));
  res.Verb = std::move(sh.verb);
  res.Truncated = o.truncated;
  // The chunks this call needed are kept for the next one, and only those.
  stack.Trim(kKeptSlots, sh.work.max_depth);
  lists.Clear();
  for (std::vector<I>* v : {&lists.open, &lists.close}) {
    if (v->capacity() > kept_entries) std::vector<I>().swap(*v);
  }
  if (lists.names.capacity() > kept_entries) std::vector<std::string>().swap(lists.names);
  if (!res.Comments.empty()) res.Comments += "*/";
  if (WorkCounter* c = tl_counter) c->Add(sh.work);
  return res;
}

DigestResult Digest(std::string& text, uint32_t flags, std::span<const std::string> delimiters) {
  return Digest(std::span<char>(text.data(), text.size()), flags, delimiters);
}

WorkCounter::WorkCounter() : outer_(tl_counter) { tl_counter = this; }

WorkCounter::~WorkCounter() {
  tl_counter = outer_;
  if (outer_ != nullptr) outer_->Add(work_);
}

void WorkCounter::Add(const Work& w) {
  work_.tokens += w.tokens;
  work_.passes += w.passes;
  work_.max_depth = std::max(work_.max_depth, w.max_depth);
  work_.bytes_moved += w.bytes_moved;
  work_.bytes_searched += w.bytes_searched;
}

}  // namespace qx::digest
