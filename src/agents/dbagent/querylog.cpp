/*
 * Formats query events as CSV rows and appends them to a file. Each row is built whole in memory,
 * then written and flushed, so it reaches the file before the next event is handled. If the file
 * could not be opened, the log object stays usable and each row is reported at DEBUG instead.
 */
#include "agents/dbagent/querylog.h"

#include <cerrno>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::dbagent {
namespace {

// unicode.IsSpace of the field's first character: TrimSpace knows the same white space.
bool BeginsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  const std::string_view t = gofmt::TrimSpace(f);
  // The trimmed view points into the same buffer, so a moved start means that leading space was
  // cut; a field of white space alone trims to nothing.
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
    // Inner quotes are doubled: a"b becomes "a""b".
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

QueryLog QueryLog::Open(const std::string& path) {
  QueryLog l;
  l.file_.reset(std::fopen(path.c_str(), "a"));
  if (!l.file_) log::Warnln("cannot open query log", path + ":", gofmt::ErrnoText(errno));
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
