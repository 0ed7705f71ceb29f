#include "agents/dbagent/samples/querylog.h"

#include <fcntl.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/result.h"
#include "core/runtime/unique_handle.h"
#include "log/log.h"

namespace qx::dbagent {
namespace {

// unicode.IsSpace of the field's first character: TrimSpace knows the same white space.
bool BeginsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  const std::string_view t = gofmt::TrimSpace(f);
  return t.empty() || t.data() != f.data();
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return BeginsWithSpace(f);
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string QueryLogRow(query::QueryEvent& event) {
  std::string row;
  AppendCsvField(row, gofmt::FormatTime(event.Timestamp()));
  row += ',';
  AppendCsvField(row, std::to_string(event.QueryID()));
  row += ',';
  AppendCsvField(row, event.Digest());
  row += ',';
  AppendCsvField(row, event.Text());
  row += '\n';
  return row;
}

namespace {

// The log holds query texts: readable by its owner only. It may sit in a shared directory
// such as the log directory, so a link there is not followed, and anything but a regular
// file is refused (a FIFO would block the open, and its reader would take the texts).
runtime::Result<std::FILE*> OpenForAppend(const std::string& path) {
  auto fd = runtime::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return fd.error();
  std::FILE* f = ::fdopen(fd->get(), "a");
  if (f == nullptr) return runtime::Error("fdopen " + path + ": " + runtime::ErrnoString(errno));
  (void)fd->release();  // the stream owns it now
  return f;
}

}  // namespace

QueryLog QueryLog::Open(const std::string& path) {
  QueryLog l;
  auto f = OpenForAppend(path);
  if (f.ok()) {
    l.file_.reset(*f);
  } else {
    // The line names the path once: the reason is what follows the path in the error.
    const std::string& m = f.error().message();
    const std::string lead = path + ": ";
    const size_t at = m.find(lead);
    log::Warnln("cannot open query log", path + ":",
                at == std::string::npos ? m : m.substr(at + lead.size()));
  }
  return l;
}

void QueryLog::logQuery(query::QueryEvent& event) {
  const std::string row = QueryLogRow(event);
  if (!file_ || std::fwrite(row.data(), 1, row.size(), file_.get()) != row.size() ||
      std::fflush(file_.get()) != 0) {
    log::Debugf("Couldn't log query {}", event.QueryID());
  }
}

}  // namespace qx::dbagent
