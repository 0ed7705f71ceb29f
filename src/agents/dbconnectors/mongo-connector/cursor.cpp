/*
 * Steps through a driver cursor and lets out only documents that pass a check. NextView and
 * NextDocument each give State::Next a quick test, and a document that fails it goes to the slower
 * Check. Next copies what NextView returns. The end, a driver error or a fault that is not passed
 * over releases the connection, and later calls then return none.
 */
#include <string>
#include <utility>

#include "agents/dbconnectors/mongo-connector/cursor_state.h"
#include "agents/dbconnectors/mongo-connector/docfault.h"

namespace qx::mongoconnector {

template <class Sound>
DriverResult<std::optional<std::string_view>> Cursor::State::Next(const Sound& sound) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    size_t offset = 0;
    const Fault f = sound(doc) ? Fault::kNone : Check(doc, &offset);
    if (f == Fault::kNone) {
      // Passed-over documents are not counted: 100 and 50 bytes handed out around a skipped one of
      // 80 give 150.
      bytes += doc->len;
      lease->Succeeded();
      return std::optional<std::string_view>(
          std::string_view(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
    }
    // Only a text fault can be passed over; a corrupt document ends the cursor even when skipping
    // is on.
    if (f == Fault::kText && skip_invalid_texts) {
      ++skipped;
      continue;
    }
    Release();
    return FaultError(f, offset);
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  DriverStatus end;
  // mongoc_cursor_next returns false both at the end and on an error, and only this call tells
  // them apart. `reply` belongs to the cursor, so the lease must read it before Release.
  if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) {
    end = lease->Failure(err, reply);
  } else {
    lease->Succeeded();
  }
  Release();
  QX_RETURN_IF_ERROR(std::move(end));
  return std::optional<std::string_view>();
}

void Cursor::State::Release() {
  // Later calls test this flag first and so never reach the null cursor.
  done = true;
  cursor.reset();
  collection.reset();
  database.reset();
  lease.reset();  // last, once nothing uses its client
}

Cursor::Cursor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

uint64_t Cursor::Skipped() const { return s_ ? s_->skipped : 0; }

DriverResult<std::optional<Reply>> Cursor::Next() {
  auto doc = NextView();
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<Reply>();
  // The copy lets the Reply outlive the driver's buffer, which the next step may reuse.
  return std::optional<Reply>(Reply(std::string(**doc)));
}

DriverResult<std::optional<bsondoc::Document>> Cursor::NextDocument() {
  if (!s_ || s_->done) return std::optional<bsondoc::Document>();
  // A sound document is decoded in the same walk that checks it; any other is judged by Check,
  // as for Next, so that a fault is told apart (and passed over) the same way.
  std::optional<bsondoc::Document> decoded;
  auto doc = s_->Next([&decoded](const bson_t* d) {
    auto r = bsondoc::DecodeValidUtf8(bson_get_data(d), d->len);
    if (!r.ok()) return false;
    // Set only when the document is accepted, so a passed-over one leaves nothing behind here.
    decoded = std::move(*r);
    return true;
  });
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<bsondoc::Document>();
  if (decoded) return decoded;
  // Reached when the quick decode refused a document that Check then passed. A failure here does
  // not release the cursor, so the next call goes on to the following document.
  auto d = bsondoc::Decode(reinterpret_cast<const uint8_t*>((*doc)->data()), (*doc)->size());
  if (!d.ok()) return DriverError(ErrorKind::kDecode, "invalid reply: " + d.error().message());
  return std::optional<bsondoc::Document>(std::move(*d));
}

DriverResult<std::optional<std::string_view>> Cursor::NextView() {
  if (!s_ || s_->done) return std::optional<std::string_view>();
  return s_->Next([](const bson_t* d) { return bsondoc::ValidUtf8(bson_get_data(d), d->len); });
}

size_t Cursor::bytes() const { return s_ ? s_->bytes : 0; }

}  // namespace qx::mongoconnector
