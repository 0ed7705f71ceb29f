// The clause rules of a pass: tracking the clauses of a statement as its words go by, and what
// happens at its end (column, condition and table stripping, the trim, the verb, stop words).
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/digest/pass.h"

namespace qx::digest::internal {

namespace {

bool OneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (w == s) return true;
  }
  return false;
}

}  // namespace

// Ends the pass early for an INSERT or REPLACE whose columns are to go; ins_start is above 0 once
// that verb was read. It calls Complete itself and not Finish, so the root has to set its verb
// here.
bool Pass::InsertRule() {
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
bool Pass::InsertMatches() {
  const re2::RE2* re = sh_->strip[0];
  if (re == nullptr) return false;
  re2::StringPiece subject;
  if (wb_ == rb_) {
    // With equal bases the buffer already holds the digest up to w_ and the text behind it, so one
    // view serves; otherwise the two pieces are joined in scratch.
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

bool Pass::DigestMatches(settings::StripVerb v) {
  const re2::RE2* re = sh_->strip[static_cast<int>(v)];
  if (re != nullptr) sh_->work.bytes_searched += static_cast<uint64_t>(w_);
  return re != nullptr &&
         re2::RE2::PartialMatch(re2::StringPiece(sh_->buf + wb_, static_cast<size_t>(w_)), *re);
}

// Looks at the word just written, the digest bytes from w0 to w_, and notes clause positions as
// digest offsets: v is the word's end, w0 its start. Below 0 means not seen yet; v is at least 1,
// which leaves 0 in sel_start and upd_start to mean given up. The comparisons need the word in
// lower case.
void Pass::Track(I w0) {
  if (w_ <= w0) return;
  const std::string_view word(&D(w0), static_cast<size_t>(w_ - w0));
  const I v = w_;
  // The word after a FROM or JOIN is taken as a table name. In "select a from t1 join t2 where"
  // tls is 13, the end of "from", the names are t1 and t2, and tle is 25, the start of "where".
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
    } else if (cl_.where_pos >= 0 &&
               OneOf(word, {"limit", "group", "order", "having", "union", "intersect", "for",
                            "lock", "except", "into", "fetch", "window", "offset", "procedure"})) {
      cl_.cond_end = w0;
    }
  }
  // The statement's first word decides which rules stay on: SELECT turns the INSERT and UPDATE
  // rules off, another verb turns this one off, and EXPLAIN lets words pass until the SELECT
  // comes.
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
      // " <columns> " takes 11 bytes, and Replace can't lengthen the digest. With sel_start 6, a
      // "from" at 16 leaves 10 bytes and the clause is given up; one at 21 leaves 15 and is noted.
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
      // The part to strip starts after SET, so upd_start moves past the table name.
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
        // Skips the assignments by moving the read offset to the limit.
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
      // Only the END of the outermost CASE folds it: "select case when a then b end" has case_pos
      // 11 and becomes "select case~end", with w_ at 15.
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
void Pass::Replace(I from, I to, std::string_view text) {
  // `to` must not exceed w_, or the tail length turns negative and the cast makes it huge; callers
  // test this first.
  sh_->work.bytes_moved += static_cast<uint64_t>(w_ - to) + text.size();
  std::memmove(&D(from) + text.size(), &D(to), static_cast<size_t>(w_ - to));
  std::memcpy(&D(from), text.data(), text.size());
  w_ += static_cast<I>(text.size()) - (to - from);
}

// Moves the clause positions at or after `at` by `delta` (after a replacement before them).
void Pass::ShiftPositions(I at, I delta) {
  for (I* p : {&cl_.sel_start, &cl_.from_pos, &cl_.upd_start, &cl_.upd_where, &cl_.ins_start,
               &cl_.where_pos, &cl_.cond_end, &cl_.case_pos, &cl_.tls, &cl_.tle}) {
    // Unset (-1) and given-up (0) positions lie below `at` and stay as they are.
    if (*p >= at) *p += delta;
  }
}

I Pass::StatementStart() const {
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

void Pass::StripColumns(I from, I to) {
  const I d = to - from;
  Replace(from, to, " <columns> ");
  // A span of 15 bytes shrinks to 11, so later positions drop by 4. An unset where_pos fails this
  // test and becomes 0, which StripClauses takes as no conditions to strip.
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

void Pass::StripClauses(I a) {
  using settings::StripVerb;
  // Columns go before conditions, because StripColumns corrects where_pos and cond_end for the
  // step below.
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
      // No closing clause was found, so all after the start goes. " <columns>" needs 10 bytes:
      // with m = 6, a limit of 20 gives "select <columns>", one of 12 just "select".
      if (a - m < 10) {
        w_ = m;
      } else {
        w_ = m;
        AppendStr(" <columns>");
      }
      cl_.where_pos = 0;
    }
  }
  // A CASE still open at the end is cut to "case~".
  if (cl_.case_pos > 0 && a - 1 >= cl_.case_pos) {
    w_ = cl_.case_pos;
    Append('~');
  }
  if (cl_.where_pos >= 1) {
    // The replacement takes 14 bytes, so a closed condition of 14 or fewer stays. Without a
    // closing clause the shorter text needs 13.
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

void Pass::TableText() {
  if (!tracking_ || cl_.tls < 1) return;
  // The names list is shared by the passes; this pass's own names start at the size it recorded
  // when built.
  std::string text = buildTablesText(
      std::span<std::string>(sh_->lists->names).subspan(lists_.names), cl_.size_sum);
  sh_->work.bytes_moved += text.size();
  const I n = static_cast<I>(text.size());
  if (cl_.tle >= 0) {
    // The text is used only if shorter than what it replaces. A 6-byte text over 13 to 25 moves
    // later positions by -6.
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

void Pass::StopWords() {
  I cut = w_;
  for (const auto& s : *sh_->stopwords) {
    sh_->work.bytes_searched += static_cast<uint64_t>(w_);
    const void* p = memmem(sh_->buf + wb_, static_cast<size_t>(w_), s.data(), s.size());
    if (p == nullptr) continue;
    const I pos = static_cast<const char*>(p) - (sh_->buf + wb_);
    // The digest keeps the stop word itself: 5 bytes found at 20 cut it at 25, and a word at 30
    // then changes nothing. Pass::Complete applies the same rule to ";" chains, so the two must
    // change together.
    if (pos < cut) cut = pos + static_cast<I>(s.size());
  }
  w_ = cut;
}

// TableText runs first because its replacement shifts the clause positions that the stripping
// uses.
void Pass::Finish(I a) {
  TableText();
  Strip(a);
  while (w_ > 0 && (Last() == ' ' || Last() == ';')) --w_;
  if (!inner_) {
    // The verb is read before a stop word can shorten the digest. Inner passes skip both steps.
    if (root_) sh_->verb = GetVerb(Digest());
    StopWords();
  }
  stop_index_ = r_ - 1;
  Complete();
}

}  // namespace qx::digest::internal
