// Decoding of a serverStatus reply: one pass over the top level, the catalogue's documents
// walked key by key (catalogue_index.h), the lock statistics by the server's version.
#include <bson/bson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "agents/qx-docpulse/serverstatus/catalogue_index.h"
#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "core/version/version.h"

namespace qx::serverstatus {

using internal::CatalogueIndex;
using internal::kNone;
using runtime::Error;
using runtime::Status;

const Error& ErrServerStatus() {
  static const Error e("error running serverStatus");
  return e;
}

const Error& ErrServerStatusUnauthorized() {
  static const Error e("error running serverStatus: unauthorized");
  return e;
}

namespace {

// The lowest version with the newer lock layout.
const version::Version& Version30() {
  static const version::Version v = version::Must("3.0.0");
  return v;
}

// Where a reply was found malformed.
struct Fault {
  const uint8_t* at = nullptr;
};

Error Corrupt(const uint8_t* data, const Fault& f) {
  const size_t offset = f.at != nullptr && f.at >= data ? static_cast<size_t>(f.at - data) : 0;
  return Error("error decoding serverStatus reply: invalid BSON at offset " +
               std::to_string(offset));
}

// The names the Go BSON codec prints for element types, for the one strict field.
const char* TypeText(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    case BSON_TYPE_MINKEY:
      return "min key";
    case BSON_TYPE_MAXKEY:
      return "max key";
    default:
      return "invalid";
  }
}

// The accessors below read the element that bson_iter_next has just checked, with libbson's
// inline forms: this loop runs for every value of a reply, and the checked forms are calls
// into the library that check again.
bson_type_t TypeOf(const bson_iter_t* it) { return static_cast<bson_type_t>(it->raw[it->type]); }

std::string_view KeyOf(const bson_iter_t* it) {
  // The key runs from `key` to the 0 before the first data byte.
  return std::string_view(bson_iter_key_unsafe(it), it->d1 - it->key - 1);
}

std::string_view TextOf(const bson_iter_t* it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string_view(s, len);
}

// A number of any of the four kinds the server uses for its counters.
std::optional<double> NumberOf(const bson_iter_t* it) {
  switch (TypeOf(it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32_unsafe(it);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64_unsafe(it));
    case BSON_TYPE_DOUBLE:
      return bson_iter_double_unsafe(it);
    case BSON_TYPE_BOOL:
      return bson_iter_bool_unsafe(it) ? 1.0 : 0.0;
    default:
      return std::nullopt;
  }
}

// Truncated toward zero and held within the 64-bit range; NaN gives 0.
int64_t ClampToInt64(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A counter read as a signed 64-bit integer: integers exactly, doubles truncated.
std::optional<int64_t> IntegerOf(const bson_iter_t* it) {
  switch (TypeOf(it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32_unsafe(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64_unsafe(it);
    case BSON_TYPE_DOUBLE:
      return ClampToInt64(bson_iter_double_unsafe(it));
    case BSON_TYPE_BOOL:
      return bson_iter_bool_unsafe(it) ? 1 : 0;
    default:
      return std::nullopt;
  }
}

// Starts iterating the document held by `it`'s current element: 1 done, 0 the element is not a
// document, -1 it is one but its framing is broken (noted in *bad).
int Recurse(const bson_iter_t* it, bson_iter_t* child, Fault* bad) {
  if (TypeOf(it) != BSON_TYPE_DOCUMENT) return 0;
  if (bson_iter_recurse(it, child)) return 1;
  bad->at = it->raw + it->off;
  return -1;
}

// Calls fn on each element of a document until it returns false; false when fn did or when
// the document turns out malformed (noted in *bad).
template <class Fn>
bool ForEach(bson_iter_t* it, Fault* bad, Fn&& fn) {
  const uint8_t* const doc = it->raw;  // libbson clears it on an error
  while (bson_iter_next(it)) {
    if (!fn(it)) return false;
  }
  if (it->err_off != 0) {
    bad->at = doc + it->err_off;
    return false;
  }
  return true;
}

// ForEach over the document of `it`'s current element, which must be one.
template <class Fn>
bool ForEachIn(const bson_iter_t* it, Fault* bad, Fn&& fn) {
  bson_iter_t sub;
  const int r = Recurse(it, &sub, bad);
  if (r <= 0) return r == 0;
  return ForEach(&sub, bad, fn);
}

// One element of a document walked by FastEach.
struct Element {
  uint8_t type;
  std::string_view key;
  const uint8_t* value;  // its first byte
  uint32_t size;         // its bytes
};

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return BSON_UINT32_FROM_LE(v);
}

// Walks the document `doc` of `n` bytes, calling fn on each element, as libbson would iterate
// it. Only the element types of serverStatus replies are taken, each checked at least as
// strictly as libbson checks it; false on anything else (another type, a framing libbson might
// read differently or reject), and the caller then decodes through libbson, which has the
// last word on a malformed reply.
template <class Fn>
bool FastEach(const uint8_t* doc, size_t n, Fn&& fn) {
  if (n < 5 || LoadU32(doc) != n || doc[n - 1] != 0) return false;
  size_t off = 4;
  for (;;) {
    const uint8_t type = doc[off];  // off < n - 1 or the last byte, 0
    if (type == BSON_TYPE_EOD) return off == n - 1;
    const uint8_t* key = doc + off + 1;
    const auto* end = static_cast<const uint8_t*>(std::memchr(key, 0, n - off - 1));
    if (end == nullptr) return false;
    const size_t at = static_cast<size_t>(end - doc) + 1;  // the value's offset
    size_t size = 0;
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_INT64:
      case BSON_TYPE_TIMESTAMP:
        size = 8;
        break;
      case BSON_TYPE_INT32:
        size = 4;
        break;
      case BSON_TYPE_OID:
        size = 12;
        break;
      case BSON_TYPE_DECIMAL128:
        size = 16;
        break;
      case BSON_TYPE_NULL:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY:
        break;
      case BSON_TYPE_BOOL:
        if (at >= n || doc[at] > 1) return false;
        size = 1;
        break;
      case BSON_TYPE_UTF8: {
        if (at + 4 >= n) return false;
        const uint32_t l = LoadU32(doc + at);
        if (l == 0 || l >= n - at - 4 || doc[at + 4 + l - 1] != 0) return false;
        size = 4 + size_t{l};
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (at + 4 >= n) return false;
        const uint32_t l = LoadU32(doc + at);
        if (l < 5 || l >= n - at) return false;
        size = l;
        break;
      }
      default:
        return false;
    }
    if (at + size >= n) return false;  // the last byte is the document's 0
    const Element e{
        type, std::string_view(reinterpret_cast<const char*>(key), static_cast<size_t>(end - key)),
        doc + at, static_cast<uint32_t>(size)};
    if (!fn(e)) return false;
    off = at + size;
  }
}

std::optional<double> NumberOf(const Element& e) {
  switch (e.type) {
    case BSON_TYPE_INT32:
      return static_cast<int32_t>(LoadU32(e.value));
    case BSON_TYPE_INT64: {
      uint64_t v;
      std::memcpy(&v, e.value, sizeof v);
      return static_cast<double>(static_cast<int64_t>(BSON_UINT64_FROM_LE(v)));
    }
    case BSON_TYPE_DOUBLE: {
      double v;
      std::memcpy(&v, e.value, sizeof v);
      return BSON_DOUBLE_FROM_LE(v);
    }
    case BSON_TYPE_BOOL:
      return e.value[0] != 0 ? 1.0 : 0.0;
    default:
      return std::nullopt;
  }
}

class Reader {
 public:
  // `fast`: the catalogue's documents are walked by FastEach; when it declines one, the walk
  // stops and fell_back() tells.
  Reader(ServerStatus::Values& v, Fault* bad, bool fast)
      : index_(CatalogueIndex::Get()), v_(v), bad_(bad), fast_(fast) {
    v_.value.assign(index_.metric_count(), 0);
    v_.found.assign(index_.metric_count(), 0);
    v_.present.assign(index_.node_count(), 0);
    v_.present[CatalogueIndex::kRoot] = 1;
  }

  bool fell_back() const { return fell_back_; }

  // Reads the element `it` (named `key`) under the catalogue node `parent`, when the catalogue
  // reads it; false when it is malformed.
  bool Visit(uint32_t parent, const bson_iter_t* it, std::string_view key) {
    const int32_t child = index_.Child(parent, key);
    if (child == kNone) return true;
    const internal::Node& n = index_.node(static_cast<uint32_t>(child));
    if (n.metric != kNone) {
      Put(n.metric, NumberOf(it));
      return true;
    }
    if (TypeOf(it) != BSON_TYPE_DOCUMENT) return true;
    v_.present[child] = 1;
    const auto node = static_cast<uint32_t>(child);
    if (fast_) {
      uint32_t len = 0;
      const uint8_t* doc = nullptr;
      bson_iter_document(it, &len, &doc);
      return VisitFast(node, doc, len);
    }
    return ForEachIn(it, bad_, [&](bson_iter_t* e) { return Visit(node, e, KeyOf(e)); });
  }

 private:
  // The last of repeated keys counts, as for any other member.
  void Put(int32_t metric, std::optional<double> x) {
    v_.value[metric] = x.value_or(0);
    v_.found[metric] = x.has_value();
  }

  bool VisitFast(uint32_t node, const uint8_t* doc, size_t len) {
    const bool ok = doc != nullptr && FastEach(doc, len, [&](const Element& e) {
                      const int32_t child = index_.Child(node, e.key);
                      if (child == kNone) return true;
                      const internal::Node& n = index_.node(static_cast<uint32_t>(child));
                      if (n.metric != kNone) {
                        Put(n.metric, NumberOf(e));
                        return true;
                      }
                      if (e.type != BSON_TYPE_DOCUMENT) return true;
                      v_.present[child] = 1;
                      return VisitFast(static_cast<uint32_t>(child), e.value, e.size);
                    });
    if (!ok) fell_back_ = true;
    return ok;
  }

  const CatalogueIndex& index_;
  ServerStatus::Values& v_;
  Fault* bad_;
  bool fast_;
  bool fell_back_ = false;
};

// The current and available counts of "connections".
bool ReadConnections(const bson_iter_t* it, ConnectionCounts* out, Fault* bad) {
  return ForEachIn(it, bad, [&](bson_iter_t* e) {
    const std::string_view key = KeyOf(e);
    if (key == "current") out->Current = IntegerOf(e).value_or(0);
    if (key == "available") out->Available = IntegerOf(e).value_or(0);
    return true;
  });
}

bool ReadLastFinished(const bson_iter_t* it, std::optional<int64_t>* out, Fault* bad) {
  return ForEachIn(it, bad, [&](bson_iter_t* e) {
    if (KeyOf(e) == "last_finished") {
      *out = BSON_ITER_HOLDS_DATE_TIME(e) ? std::optional<int64_t>(bson_iter_date_time(e))
                                          : std::nullopt;
    }
    return true;
  });
}

// Puts `value` under `name`, replacing an earlier member of that name.
template <class T>
void Put(std::vector<std::pair<std::string, T>>* members, std::string_view name, T value) {
  for (auto& [n, v] : *members) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  members->emplace_back(std::string(name), std::move(value));
}

// The databases of "recordStats": every member that is a document (the two totals are
// numbers and go through the catalogue).
bool ReadRecordStats(const bson_iter_t* it, std::vector<RecordStatsDatabase>* out, Fault* bad) {
  return ForEachIn(it, bad, [&](bson_iter_t* e) {
    if (TypeOf(e) != BSON_TYPE_DOCUMENT) return true;
    RecordStatsDatabase r{std::string(KeyOf(e))};
    const bool ok = ForEachIn(e, bad, [&](bson_iter_t* f) {
      const std::string_view key = KeyOf(f);
      if (key == "accessesNotInMemory") r.AccessesNotInMemory = NumberOf(f).value_or(0);
      if (key == "pageFaultExceptionsThrown") {
        r.PageFaultExceptionsThrown = NumberOf(f).value_or(0);
      }
      return true;
    });
    for (auto& existing : *out) {
      if (existing.Name == r.Name) {
        existing = std::move(r);
        return ok;
      }
    }
    out->push_back(std::move(r));
    return ok;
  });
}

// Reads the four modes "R", "W", "r", "w" of the document at `it` into the four fields.
bool ReadModes(const bson_iter_t* it, int64_t* big_r, int64_t* big_w, int64_t* small_r,
               int64_t* small_w, Fault* bad) {
  return ForEachIn(it, bad, [&](bson_iter_t* e) {
    const std::string_view key = KeyOf(e);
    int64_t* field = key == "R"   ? big_r
                     : key == "W" ? big_w
                     : key == "r" ? small_r
                     : key == "w" ? small_w
                                  : nullptr;
    if (field != nullptr) *field = IntegerOf(e).value_or(0);
    return true;
  });
}

bool ReadMode(const bson_iter_t* it, Lock24Mode* m, Fault* bad) {
  return ReadModes(it, &m->GlobalR, &m->GlobalW, &m->DbR, &m->DbW, bad);
}

bool ReadMode(const bson_iter_t* it, Lock30Mode* m, Fault* bad) {
  return ReadModes(it, &m->Shared, &m->Exclusive, &m->IntentShared, &m->IntentExclusive, bad);
}

bool ReadLockData(const bson_iter_t* it, Locks24Data* d, Fault* bad) {
  return ForEachIn(it, bad, [&](bson_iter_t* e) {
    const std::string_view key = KeyOf(e);
    if (key == "timeLockedMicros") return ReadMode(e, &d->TimeLockedMicros, bad);
    if (key == "timeAcquiringMicros") return ReadMode(e, &d->TimeAcquiringMicros, bad);
    return true;
  });
}

bool ReadLockData(const bson_iter_t* it, Locks30Data* d, Fault* bad) {
  return ForEachIn(it, bad, [&](bson_iter_t* e) {
    const std::string_view key = KeyOf(e);
    if (key == "acquireCount") return ReadMode(e, &d->AcquireCount, bad);
    if (key == "acquireWaitCount") return ReadMode(e, &d->AcquireWaitCount, bad);
    if (key == "deadlockCount") return ReadMode(e, &d->DeadlockCount, bad);
    if (key == "timeAcquiringMicros") return ReadMode(e, &d->TimeAcquiringMicros, bad);
    return true;
  });
}

// Every member of the "locks" document `data` that is a document: a resource from 3.0 on,
// before that the totals (".") or a database. Members of other types carry no lock statistics
// and are skipped.
template <class Data, class Fn>
bool ReadLocks(const uint8_t* data, uint32_t len, Fault* bad, Fn&& put) {
  bson_t locks;
  bson_iter_t it;
  if (!bson_init_static(&locks, data, len) || !bson_iter_init(&it, &locks)) {
    bad->at = data;
    return false;
  }
  return ForEach(&it, bad, [&](bson_iter_t* e) {
    if (TypeOf(e) != BSON_TYPE_DOCUMENT) return true;
    Data d;
    if (!ReadLockData(e, &d, bad)) return false;
    put(KeyOf(e), std::move(d));
    return true;
  });
}

bool HoldsAuthoriz(const uint8_t* data, size_t len) {
  static constexpr std::string_view kNeedle = "authoriz";
  return std::string_view(reinterpret_cast<const char*>(data), len).find(kNeedle) !=
         std::string_view::npos;
}

}  // namespace

ServerStatus::ServerStatus() = default;

Status ServerStatus::UnmarshalBSON(const uint8_t* data, size_t len) {
  bool fell_back = false;
  Status s = Decode(data, len, /*fast=*/true, &fell_back);
  // A reply the quick walk declined is read again, wholly, through libbson.
  if (fell_back) s = Decode(data, len, /*fast=*/false, &fell_back);
  return s;
}

Status ServerStatus::Decode(const uint8_t* data, size_t len, bool fast, bool* fell_back) {
  *this = ServerStatus();
  Fault bad;
  bson_t reply;
  bson_iter_t it;
  if (data == nullptr || len > std::numeric_limits<uint32_t>::max() ||
      !bson_init_static(&reply, data, len) || !bson_iter_init(&it, &reply)) {
    return Corrupt(data, bad);
  }

  Reader reader(values_, &bad, fast);
  std::optional<Error> version_error;
  // The bytes of the last "locks" member that is a document, read once the version is known.
  const uint8_t* locks = nullptr;
  uint32_t locks_len = 0;
  const bool well_formed = ForEach(&it, &bad, [&](bson_iter_t* e) {
    const std::string_view key = KeyOf(e);
    const bson_type_t type = TypeOf(e);
    if (key == "version") {
      if (type == BSON_TYPE_UTF8) {
        Version = std::string(TextOf(e));
      } else if (!version_error) {
        version_error = Error(std::string("error decoding key version: cannot decode ") +
                              TypeText(type) + " into a string type");
      }
    } else if (key == "host") {
      Host = type == BSON_TYPE_UTF8 ? std::string(TextOf(e)) : std::string();
    } else if (key == "process") {
      Process = type == BSON_TYPE_UTF8 ? std::string(TextOf(e)) : std::string();
    } else if (key == "pid") {
      Pid = IntegerOf(e).value_or(0);
    } else if (key == "uptime") {
      Uptime = IntegerOf(e).value_or(0);
    } else if (key == "localTime") {
      LocalTime = type == BSON_TYPE_DATE_TIME ? std::optional<int64_t>(bson_iter_date_time(e))
                                              : std::nullopt;
    } else if (key == "ok") {
      // Only a whole 1 is success: a fraction is not truncated into one.
      const auto v = NumberOf(e);
      Ok = v && std::trunc(*v) == *v ? ClampToInt64(*v) : 0;
    } else if (key == "writeBacksQueued") {
      WriteBacksQueued = NumberOf(e).value_or(0) != 0;
    } else if (key == "connections") {
      Connections.reset();
      if (type == BSON_TYPE_DOCUMENT) {
        ConnectionCounts c;
        if (!ReadConnections(e, &c, &bad)) return false;
        Connections = c;
      }
    } else if (key == "backgroundFlushing") {
      LastFinished.reset();
      if (!ReadLastFinished(e, &LastFinished, &bad)) return false;
    } else if (key == "recordStats") {
      RecordStats.clear();
      if (!ReadRecordStats(e, &RecordStats, &bad)) return false;
    } else if (key == "locks") {
      locks = nullptr;
      locks_len = 0;
      if (type == BSON_TYPE_DOCUMENT) bson_iter_document(e, &locks_len, &locks);
    } else if (key == "wiredTiger") {
      WiredTiger = type == BSON_TYPE_DOCUMENT;
    }
    return reader.Visit(CatalogueIndex::kRoot, e, key);
  });
  *fell_back = reader.fell_back();
  if (*fell_back) return runtime::OkStatus();
  if (!well_formed) return Corrupt(data, bad);
  if (version_error) return *version_error;

  if (Ok != 1) return HoldsAuthoriz(data, len) ? ErrServerStatusUnauthorized() : ErrServerStatus();

  const std::string_view release = std::string_view(Version).substr(0, Version.find('-'));
  auto v = version::New(release);
  if (!v.ok()) return Error("bad version: " + Version);

  // An empty document is 5 bytes: its length and the terminating 0.
  if (locks == nullptr || locks_len <= 5) return runtime::OkStatus();
  bool ok = true;
  if (v->LessThan(Version30())) {
    LocksVersion = LockMode::kLocks24;
    Locks24DataContainer c;
    ok = ReadLocks<Locks24Data>(locks, locks_len, &bad, [&](std::string_view name, Locks24Data d) {
      if (name == ".") {
        c.Totals = d;
      } else {
        Put(&c.Database, name, d);
      }
    });
    Locks24 = std::move(c);
  } else {
    LocksVersion = LockMode::kLocks30;
    Locks30DataContainer c;
    ok = ReadLocks<Locks30Data>(locks, locks_len, &bad,
                                [&](std::string_view name, Locks30Data d) { Put(&c.M, name, d); });
    Locks30 = std::move(c);
  }
  if (!ok) return Corrupt(data, bad);
  return runtime::OkStatus();
}

}  // namespace qx::serverstatus
