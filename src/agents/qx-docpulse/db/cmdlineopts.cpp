/*
 * Sends getCmdLineOpts and decodes the reply field by field, returning the first error it meets. A
 * failed command, a reply of the wrong shape and an ok other than 1 all reach the caller the same
 * way, as an error result.
 */
#include "agents/qx-docpulse/db/cmdlineopts.h"

#include "agents/dbconnectors/mongo-connector/reply_fields.h"

namespace qx::docpulse {

runtime::Result<CmdLineOpts> ReadOptions(const mongoconnector::MongoDBConnector& conn) {
  using mongoconnector::DriverError;
  using mongoconnector::ErrorKind;
  auto r = conn.RunCommandDefaultDB({{"getCmdLineOpts", 1}});
  if (!r.ok()) return runtime::Error(r.error());
  auto doc = r->Decode();
  if (!doc.ok()) return runtime::Error(doc.error());
  CmdLineOpts out;
  // A missing or null argv leaves the list empty, but a non-array, or one element that is not
  // text, fails the whole read.
  if (const bsondoc::Value* argv = doc->Get("argv"); argv && !argv->is<bsondoc::Null>()) {
    const auto* list = mongoconnector::ArrayOf(argv);
    if (!list) return runtime::Error(DriverError(ErrorKind::kDecode, "cannot decode argv"));
    for (const auto& a : *list) {
      const auto* s = mongoconnector::TextOf(&a);
      if (!s) return runtime::Error(DriverError(ErrorKind::kDecode, "cannot decode argv"));
      out.Argv.push_back(*s);
    }
  }
  // This field is lenient: without a document here, Parsed stays empty.
  if (const auto* parsed = mongoconnector::DocOf(doc->Get("parsed"))) out.Parsed = *parsed;
  auto ok = mongoconnector::IntegerField(*doc, "ok");
  if (!ok.ok()) return runtime::Error(ok.error());
  out.Ok = *ok;
  if (out.Ok != 1)
    return runtime::Error("error running getCmdLineOpts, ok=" + std::to_string(out.Ok));
  return out;
}

}  // namespace qx::docpulse
