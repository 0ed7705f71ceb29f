// A log file that rotates by size: before a write that would make the file larger than
// `MaxSize`, the file is moved aside under a name with a UTC date and time suffix
// ("<name>.YYYYMMDD.HHMM", then ".1", ".2" ... within one minute) and a new file is started;
// at most `MaxBackups` - 1 old backups are kept before the move.
//
// Owned by the logger, which serialises every call; not thread-safe on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/result.h"
#include "core/runtime/unique_handle.h"

namespace qx::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less turns rotation off
  int MaxBackups = 0;          // rotated files kept; below 1 keeps all
  bool CaptureStderr = false;  // standard error goes to the current file
  bool CaptureStdout = false;  // standard output goes to the current file
};

struct BackupInfo {
  std::string ts;     // YYYYMMDD.HHMM
  int64_t index = 0;  // 0 when the name has no index
  std::string name;   // the file's name as listed (an index may be written "0" or "007")
};

class LogFileWriter {
 public:
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // The rotation check for `data.size()` bytes, then the write.
  runtime::Result<size_t> Write(std::string_view data);
  // Closes the file; with no file open fails with an invalid-argument error.
  runtime::Status Close();

  const std::string& name() const { return name_; }

  // Backups of this file on disk, newest first.
  std::vector<BackupInfo> Backups() const;

 private:
  friend runtime::Result<std::unique_ptr<LogFileWriter>> New(const std::string&, const Options&,
                                                             runtime::Clock&);
  LogFileWriter(std::string name, Options opts, runtime::Clock& clock);

  runtime::Status CheckFile(size_t n);
  runtime::Status Open();
  runtime::Status Rotate();
  std::string Dir() const;  // the directory of the file and its backups

  std::string name_;
  runtime::UniqueFd fd_;
  Options opts_;
  std::optional<BackupInfo> last_;
  runtime::Clock& clock_;
};

runtime::Result<std::unique_ptr<LogFileWriter>> New(const std::string& file_name,
                                                    const Options& options, runtime::Clock& clock);

}  // namespace qx::logfile
