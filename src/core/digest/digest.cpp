// The driver of the SQL text digester: it runs a call's passes on an explicit stack, starts and
// resumes them, and ends ";" chains.
#include "core/digest/digest.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/digest/limits.h"
#include "core/digest/pass.h"

namespace qx::digest {

using chars::IsLower;
using chars::IsSpace;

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

namespace internal {

namespace {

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

}  // namespace

Pass::Pass(Shared* sh, I wb, I rb, I avail, bool inner, bool root)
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
               !strip_select_ && !strip_update_ && !insert_expr_ && !select_expr_ && !update_expr_;
  tracking_ = strip_tables_ || strip_conditions_ || strip_insert_ || strip_select_ ||
              strip_update_ || insert_expr_ || select_expr_ || update_expr_ || mark_case_;
  if (tracking_) cl_ = kNoClauses;
  SkipSpaces();
}

std::unique_ptr<Chain> Pass::TakeChainForNext(I next_wb) {
  std::unique_ptr<Chain> c = std::move(chain_);
  if (!c) c = std::make_unique<Chain>(Chain{Head{wb_, rb_, rl_, root_, inner_, false, {}}, {}});
  c->head.truncated = c->head.truncated || truncated_;
  c->head.starts.push_back(next_wb);
  return c;
}

void Pass::TakeOver(std::unique_ptr<Chain> chain) {
  chain_ = std::move(chain);
  if (done_) Complete();
}

void Pass::Resume(const Outcome& c) {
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

// Marks the pass done; a pass that took over a ";" chain also ends the chain's first pass.
void Pass::Complete() {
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
    if (const void* p =
            memmem(buf + from, static_cast<size_t>(end - from), words[j].data(), words[j].size())) {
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

}  // namespace internal

namespace {

using internal::Chain;
using internal::I;
using internal::Lists;
using internal::Outcome;
using internal::Pass;
using internal::Shared;
using internal::SpawnRequest;

thread_local WorkCounter* tl_counter = nullptr;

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
