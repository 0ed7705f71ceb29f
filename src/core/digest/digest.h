// SQL text digester: reduces the text of an SQL statement to its digest in one pass over the
// caller's buffer. Literals become "?", names are lower-cased with their numbers replaced,
// comments are removed and blanks collapsed; the same pass collects the comments, the name-value
// tags written in them and the statement's verb.
//
//   std::string text = "SELECT * FROM users WHERE id = 42";
//   auto d = digest::Digest(text, 0);  // d.Digest == "select * from users where id=?"
//
// Settings (stop words, tag sets, expressions) are in settings.h, the length limit and the tag
// delimiters in limits.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/settings.h"
#include "core/digest/tag.h"

namespace qx::digest {

inline constexpr uint32_t FlagBacktickDialect = 0x2;
inline constexpr uint32_t FlagDollarDialect = 0x4;
inline constexpr uint32_t FlagBracketDialect = 0x8;
inline constexpr uint32_t FlagQuotedNames = 0x10;
inline constexpr uint32_t FlagStripSelectColumns = 0x20;
inline constexpr uint32_t FlagStripSelectWhenCut = 0x40;
inline constexpr uint32_t FlagStripUpdateColumns = 0x80;
inline constexpr uint32_t FlagStripUpdateWhenCut = 0x100;
inline constexpr uint32_t FlagStripInsertColumns = 0x200;
inline constexpr uint32_t FlagDigestTagNames = 0x400;
inline constexpr uint32_t FlagDigestTagValues = 0x800;
inline constexpr uint32_t FlagCollectComments = 0x1000;
inline constexpr uint32_t FlagNullAsLiteral = 0x2000;
inline constexpr uint32_t FlagDropDollarBeforeNumber = 0x4000;
inline constexpr uint32_t FlagNoHexInNames = 0x8000;
inline constexpr uint32_t FlagNoMaxLength = 0x10000;
inline constexpr uint32_t FlagFirstStatementOnly = 0x20000;
inline constexpr uint32_t FlagStripTables = 0x40000;
inline constexpr uint32_t FlagStripConditions = 0x100000;
inline constexpr uint32_t FlagStripConditionsWhenCut = 0x200000;
inline constexpr uint32_t FlagMarkCaseEnd = 0x400000;

struct DigestResult {
  std::string_view Digest;  // a prefix of the caller's buffer
  std::string Verb;         // first word of the digest, empty when there is none
  std::vector<Tag> Tags;    // comment tags in the order met
  bool Truncated = false;   // the digest does not cover the whole text
  std::string Comments;     // with FlagCollectComments: all comments as one "/* ... */"
};

// Digests `text` in place; the buffer's bytes past the digest are left unspecified. The first
// delimiter text, when exactly two bytes long, replaces the tag delimiters of limits.h. Accepts
// any bytes; work and memory are linear in the text's length. Safe to call from several threads
// on different buffers.
DigestResult Digest(std::span<char> text, uint32_t flags,
                    std::span<const std::string> delimiters = {});
DigestResult Digest(std::string& text, uint32_t flags,
                    std::span<const std::string> delimiters = {});

// The verb of a digest: its first lower-case word, past blanks, "(" and version comments.
std::string GetVerb(std::string_view digest);

// What the Digest calls made on this thread did while a `WorkCounter` lives: for checks that
// the work stays linear in the text's length and the passes' nesting in its nesting. Counting
// costs a few additions per call when no counter lives.
struct Work {
  uint64_t tokens = 0;          // token rules run, over every pass
  uint64_t passes = 0;          // passes started: statements and sub-statements
  uint64_t max_depth = 0;       // most passes suspended at once, plus the running one
  uint64_t bytes_moved = 0;     // bytes moved or copied after they were first written or read
  uint64_t bytes_searched = 0;  // written digest bytes looked at again: searches, comparisons,
                                // expressions and look-backs
};

// Counts the work of this thread's Digest calls from its construction to its destruction. A
// counter made while another lives counts on its own and adds its work to the other's at its
// end.
class WorkCounter {
 public:
  WorkCounter();
  ~WorkCounter();
  WorkCounter(const WorkCounter&) = delete;
  WorkCounter& operator=(const WorkCounter&) = delete;

  const Work& work() const { return work_; }
  void Add(const Work& w);

 private:
  Work work_;
  WorkCounter* outer_;
};

}  // namespace qx::digest
