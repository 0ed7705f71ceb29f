// The MongoDB command digester and its companions:
//
// - `methodTable`: the 186 commands the digester knows, with the rules of each (does its first
//   value name a collection, is it find-like, which argument carries whole documents) and the
//   six argument and collection extractors;
// - `ParseBSON`: turns one command document, or one query filter, into a digest text, the shape
//   of the operation with every value replaced by "?", such as orders.insert(documents:?,
//   ordered:?) or find(a:?, b:{$gt:?}); equal shapes give equal texts;
// - `BsonStringer`: the sample text of a command or filter, in MongoDB extended JSON, such as
//   users.find({"age":[{"$gt":30}]},{"name":"x"}).
//
//   std::string buf;
//   auto r = parsebson::ParseBSON(cmd, buf, /*filter=*/false);   // cmd: bsondoc::Document&
//   if (buf.empty()) return;                                     // no digest
//   ev->Qdigest = buf;  ev->Qverb = r.method;  ev->QdigestTrunc = r.truncated;
//   ev->QuncookedText = query::MakeStringer(
//       parsebson::BsonStringer{std::move(cmd), {}, collection, {}, false});
//
// `ParseBSON` works on the caller's document in place (it sorts elements, unwraps a "$query"
// wrapper and removes getMore's "collection" element); a sample text made from the same
// document afterwards shows it as the digester left it.
//
// Settings read: the digest levels (digestlevel::GetLevels, once per call), the maximum digest
// length (digest::MaxDigestLength) and the tag delimiters (digest::TagDelimiters).
//
// Thread safety: any number of tasks may call ParseBSON and String at once; the table is built
// on first use and never changed; the report-once sets take one mutex. A document and a buffer
// belong to the calling task for the duration of a call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/digest/tag.h"
#include "core/runtime/result.h"

namespace qx::parsebson {

// ---- the command table and the argument extractors ----

// What an argument extractor derives from a command: the command's args, or an error whose text
// describes the problem.
using ArgsResult = runtime::Result<std::string>;

// Receives the whole command document (its first element included).
using ArgsExtractorFn = ArgsResult (*)(const bsondoc::Document& cmd);
// Receives the command document; may remove elements; returns the collection, or "".
using CollExtractorFn = std::string (*)(bsondoc::Document& cmd);

struct MongoMethodDesc {
  bool HasCollection = false;
  bool ItsAfind = false;
  std::string_view TroublesomeField;  // the argument that carries whole documents, or ""
  ArgsExtractorFn ArgsExtractor = nullptr;
  CollExtractorFn CollExtractor = nullptr;
};

// The table, keyed by the lower-case command name (186 entries).
const std::unordered_map<std::string_view, MongoMethodDesc>& methodTable();
// The descriptor of a lower-case name, or nullptr.
const MongoMethodDesc* LookupMethod(std::string_view lower_name);

// The extractors. Names are read as a map (the last occurrence of a name counts), compared
// exactly; "%T" in the error texts is bsondoc::TypeName of the offending value.
ArgsResult ArgsExtractor_killCursors(const bsondoc::Document& cmd);
ArgsResult ArgsExtractor_authenticate(const bsondoc::Document& cmd);
ArgsResult ArgsExtractor_saslstart(const bsondoc::Document& cmd);
ArgsResult ArgsExtractor_saslstart_ScramShaX(std::string_view suffix, std::string_view payload);
ArgsResult ArgsExtractor_saslstart_Plain(std::string_view payload);
std::string CollExtractor_getMore(bsondoc::Document& cmd);

// ---- the digester ----

struct ParseResult {
  std::string collection;  // trimmed, not digested; "" for filters and collection-less commands
  std::string method;      // lower-cased command name; "find" for a filter
  std::string args;        // what the command's argument extractor returned
  std::vector<digest::Tag> tags;  // comment tags, in the order found
  std::string wrapped;            // the element that replaced a $query wrapper (innermost)
  bool truncated = false;         // the digest reached the maximum length
};

// Appends the digest text of `doc` (a command, or a query filter when `filter` is set) to
// `buffer`. A call that yields no digest leaves the buffer as it was (empty command, "$msg") or
// empties it (no usable collection, failed argument check), with all results empty. The length
// limit counts everything the buffer holds. Never throws for any document.
ParseResult ParseBSON(bsondoc::Document& doc, std::string& buffer, bool filter);

// Appends the tags of one comment text ("app=web user=bob1" gives (app, web), (user, bob?)):
// split at the tag separator, each piece at the name-value separator (digest::TagDelimiters);
// names and values reduced with DigestString.
void addTags(std::vector<digest::Tag>& tags, std::string_view comment);

// ---- the sample text ----

// The sample-text renderer of a query event: a plain value. `String` never changes it.
struct BsonStringer {
  bsondoc::Document BsonD;  // the filter or command, as the digester left it
  std::string BsonBin;      // the same as raw BSON, decoded when BsonD is empty
  std::string Collection;   // put in front of the text; may be empty
  std::string Wrapped;      // renames a first element "$query" or "query"
  bool Find = false;        // BsonD is a query filter rather than a command

  // The sample text; "" when none is available. Credentials are never written: SASL payloads
  // and the password and key fields of the user and authentication commands read "xxx".
  std::string String() const;
};

// The text written in place of a credential in a sample text.
inline constexpr std::string_view kMaskedCredential = "xxx";

// Whether sample texts mask the argument `name` of the command `command` (their names as
// written; case and a leading "_" of the command do not count). Texts built elsewhere from a
// command, such as from a server-log line, mask by the same rule.
bool IsCredentialArgument(std::string_view command, std::string_view name);

// The extended-JSON writer of the sample text (its value forms) for the elements
// [from, end) of `doc`, each as a one-member object, in a JSON array: [{"a":1},{"b":"x"}].
// `mask(name)` true writes the text "xxx" in place of that top-level element's value.
// Fails (with Go's text, "json: unsupported value: NaN") on NaN and infinities.
runtime::Result<std::string> MarshalSampleJSON(const bsondoc::Document& doc, size_t from,
                                               bool (*mask)(std::string_view cmd,
                                                            std::string_view name) = nullptr,
                                               std::string_view cmd = {});

}  // namespace qx::parsebson
