// The pass of the SQL text digester: the state of one pass over a statement, what the passes of
// one call share and hand over, and the pass's rules. Internal to the package; digest.h is its
// interface. The rules are defined by subject: tokens.cpp (the main loop, words, literals,
// comments, operators and ";"), groups.cpp (parenthesised lists and sub-statements), clauses.cpp
// (clause tracking and the end of a statement) and digest.cpp (the driver and ";" chains).
//
// The rules run at every byte or token, so where each is defined decides what the compiler can
// inline. The helpers every file calls are defined here. A rule declared `inline` is defined in,
// and called only from, its own file (a call from another file does not build), which may then
// inline it; `always_inline` marks the three that run at every operator or statement and that
// the compiler would otherwise leave as calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/chars.h"
#include "core/digest/digest.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"

namespace qx::digest::internal {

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

// Whether the bytes at `p` are `lit` (lower-case), in any case.
inline bool IEq(const char* p, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    if (ToLower(p[i]) != lit[i]) return false;
  }
  return true;
}

// One left-to-right pass over one statement (or sub-statement). The digest is written from
// `wb_` in the shared buffer, the text is read from `rb_`; wb_ <= rb_ and the write offset never
// passes the read offset, so the pass rewrites text it has already read. A pass that needs a
// sub-statement or the next statement digested suspends itself: Run() returns false, the driver
// runs the child on its explicit stack and hands its outcome to Resume().
class Pass {
 public:
  inline Pass(Shared* sh, I wb, I rb, I avail, bool inner, bool root);

  // Runs until the pass has finished (true) or needs a child pass (false, see spawn()).
  bool Run();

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
  [[gnu::always_inline]] inline std::unique_ptr<Chain> TakeChainForNext(I next_wb);

  // Makes this pass, the next statement of a chain, finish the chain's earlier passes as well.
  inline void TakeOver(std::unique_ptr<Chain> chain);

  inline void Resume(const Outcome& c);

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

  bool QuoteOpensName(char c) const {
    return (c == '`' && (f_ & FlagBacktickDialect)) || (c == '"' && (f_ & FlagQuotedNames)) ||
           (c == '[' && (f_ & FlagBracketDialect));
  }

  void CopyLower(I from, I to) {
    for (I k = from; k < to; ++k) Append(ToLower(T(k)));
  }

  void ReplaceTail(I n, char c) {
    w_ -= n;
    Append(c);
  }

  // Where the text continues after a child pass; always past where the child started.
  I AfterChild(const Outcome& c, I started) const {
    return std::max(c.rb + c.stop_index + 1 - rb_, started + 1);
  }

  // ---- token rules (tokens.cpp) ----
  inline void Token();
  inline void Blanks();
  inline void BlockComment();
  inline bool LineComment(bool dash);
  [[gnu::always_inline]] inline bool BacktickString(char c, bool has_next, char next);
  inline void SingleQuoted();
  inline void DollarQuoted();
  inline void Number(char c, I n);
  [[gnu::always_inline]] inline void Other(char c);
  inline I DigitRule(I pos, I end);
  inline bool HexRunAt(I pos, I end) const;
  void QuotedName(bool record);
  inline void Word();
  inline void AfterWord(I w0, I o);
  inline void Keywords(I o);
  inline void Separator();

  // ---- lists and sub-statements (groups.cpp) ----
  void SubSelect(I w0, I o);
  void EndSubSelect(const Outcome& c);
  void OpenParen();
  inline void InList();
  inline bool InListOther(char c);
  inline void InListEnd(bool first, bool paren);
  void EndInSelect(const Outcome& c);
  inline void ValueList();
  void ArrayRule();
  void RepeatedGroup();

  // ---- the end of a pass (digest.cpp) ----
  void Complete();

  // ---- clause tracking and the end of a statement (clauses.cpp) ----
  bool InsertRule();
  inline bool InsertMatches();
  inline bool DigestMatches(settings::StripVerb v);
  void Track(I w0);
  inline void Replace(I from, I to, std::string_view text);
  inline void ShiftPositions(I at, I delta);
  inline I StatementStart() const;
  inline void StripColumns(I from, I to);
  // End-of-statement stripping; `a` is where the statement ended.
  void Strip(I a) {
    if (tracking_) StripClauses(a);  // else no rule ran: nothing to strip
  }
  void StripClauses(I a);
  inline void TableText();
  inline void StopWords();
  void Finish(I a);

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

}  // namespace qx::digest::internal
