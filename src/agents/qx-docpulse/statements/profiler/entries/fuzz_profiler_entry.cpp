// libFuzzer target: bytes as a read takes an entry. Decoded straight from its bytes, an entry
// the cursor would hand out gives the status and the event of its decoded document; any other
// bytes are decoded without a read past their end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agents/qx-docpulse/statements/profiler/entries/entries.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "log/log.h"

using namespace qx;

namespace {

std::string Fields(const std::shared_ptr<queryevent::QueryEvent>& ev) {
  if (!ev) return "none";
  return ev->Qdigest + "|" + ev->Qdatabase + "|" + ev->Qverb + "|" + ev->Action() + "|" +
         ev->Qorigin + "|" + ev->Quser + "|" + ev->QappName + "|" + std::to_string(ev->Qduration) +
         "|" + std::to_string(ev->QlockTime) + "|" + std::to_string(ev->QrowsAffected) + "|" +
         std::to_string(ev->QrowsExamined) + "|" + std::to_string(ev->QrowsSent) + "|" +
         std::to_string(ev->QbytesSent) + "|" +
         std::to_string(ev->Qtimestamp.time_since_epoch().count()) + "|" +
         std::to_string(ev->QisCursorOp) + std::to_string(ev->QnoIndex) + "|" + ev->Text() + "|" +
         ev->Plan();
}

std::string Outcome(const runtime::Status& st) { return st.ok() ? "ok" : st.error().message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::ERROR);
  // A buffer of the entry's own size, so that a read past it is seen.
  auto bytes = std::make_unique<char[]>(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(data[i]);
  profiler::profilerRow from_bytes;
  const runtime::Status bytes_st =
      profiler::DecodeRowBson(std::string_view(bytes.get(), size), from_bytes);
  if (!bsondoc::ValidUtf8(data, size)) {
    (void)profiler::parseRow(from_bytes);
    return 0;
  }
  auto doc = bsondoc::DecodeValidUtf8(data, size);
  if (!doc.ok()) std::abort();  // the check accepted it
  profiler::profilerRow from_doc;
  const runtime::Status doc_st = profiler::DecodeRow(std::move(*doc), from_doc);
  if (Outcome(bytes_st) != Outcome(doc_st)) {
    std::fprintf(stderr, "the decoders disagree: %s / %s\n", Outcome(bytes_st).c_str(),
                 Outcome(doc_st).c_str());
    std::abort();
  }
  if (Fields(profiler::parseRow(from_bytes)) != Fields(profiler::parseRow(from_doc))) {
    std::fprintf(stderr, "the events of the two decoders differ\n");
    std::abort();
  }
  return 0;
}
