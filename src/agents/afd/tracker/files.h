// The file system side of the fault tracker: the fault file's JSON, its safe writing, and the
// listing of the directory (fault files are read through runtime::ReadWholeFileNoFollow).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::tracker {

// One event as a fault file holds it: a JSON object and a line feed.
runtime::Result<std::string> EncodeFaultFile(const apiclient::Event& e);

// Writes `content` to `path` + ".tmp" (created with 0640 or truncated; a symbolic link or
// anything else but a regular file there is refused) and renames it to `path`. Errors in Go's
// form: "open <path>.tmp: ...".
runtime::Status WriteAtomically(const std::string& path, const std::string& content);

struct DirEntry {
  std::string name;
  runtime::Time modified;
};
// The entries of `dir` sorted by name, with their modification times (of the entry itself, not
// of what a link points to). Entries that vanish while listing are left out.
runtime::Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// A directory's listing kept from one tick to the next. Making, removing or renaming an entry
// changes the directory's change time, so while its inode (device, number and change time) is
// the same the kept entries still hold, and a look at the inode costs less than reading the
// directory. A listing is kept only when made at least a second after that change: a change
// just after it could fall within the file system's timestamp granularity and carry the same
// time.
class DirListing {
 public:
  // The entries of `dir` (as ListDir) at the tick `now`.
  runtime::Result<const std::vector<DirEntry>*> Read(const std::string& dir, runtime::Time now);
  // The next Read lists the directory again. The entries last read stay valid until then.
  void Forget() {
    if (kept_) kept_->settled = false;
  }

 private:
  struct Kept {
    std::string dir;
    std::vector<DirEntry> entries;
    bool settled = false;  // made a second or more after the directory last changed
    struct stat inode {};
  };
  std::optional<Kept> kept_;
};

// The event in Go's %#v form, for debug lines.
std::string GoSyntax(const apiclient::Event& e);
// time.Time's text, "0001-01-01 00:00:00 +0000 UTC" for none.
std::string TimeText(const std::optional<runtime::Time>& t);

}  // namespace qx::tracker
