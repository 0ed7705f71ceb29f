// Opening a name in a directory that another account may write (the log, lock, run and fault
// directories): a link planted at the last element is not followed, a FIFO or a device there
// is not waited on, and what was opened must be of the kind asked for.
//
//   auto fd = runtime::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
//   if (!fd.ok()) return fd.error();   // "open <path>: not a regular file", ...
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/runtime/result.h"
#include "core/runtime/unique_handle.h"

namespace qx::runtime {

enum class FileKind { kRegular, kDirectory };

// open(2) of `path` with `flags` and `mode`, O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added
// (O_DIRECTORY too for a directory), then fstat: anything but `kind` is refused. O_NONBLOCK is
// only for the open itself and is cleared again on what is kept. Errors name the path:
// "open <path>: <reason>" (a link gives "too many levels of symbolic links"), and
// "<op> <path>: not a regular file" (also for a FIFO or socket that cannot be opened for
// writing), "<op> <path>: is a directory" where a regular file is wanted, or
// "<op> <path>: not a directory" (a link planted in place of a directory too).
Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0,
                              FileKind kind = FileKind::kRegular, std::string_view op = "open");

// As OpenNoFollow, but a symbolic link at `path` is followed: for paths the operator names
// (option, credentials and certificate files), never for names in shared directories.
Result<UniqueFd> OpenFollow(const std::string& path, int flags, mode_t mode = 0,
                            FileKind kind = FileKind::kRegular, std::string_view op = "open");

// Go's text of an error number: the system's text with a lower-case first letter.
std::string ErrnoString(int err);

}  // namespace qx::runtime
