// The single-instance lock: a second agent with the same program name and host id cannot run.
// The lock is an exclusive flock(2) on a file in the lock directory, held until the process
// ends.
#pragma once

#include <string>

#include "core/runtime/result.h"

namespace qx::locking {

// The error text of a lock held by another process.
inline constexpr const char* kCannotLock = "Cannot lock file";

// Creates `directory` and its missing parents (0755; an existing directory keeps its mode;
// failing that, a FATAL line and status 1), opens
// or creates `directory`/`name` (0400) and locks it without waiting. The open file is kept
// for the rest of the process. Errors: "Cannot lock file" when another process holds the
// lock; the system's error otherwise.
runtime::Status LockProcess(const std::string& directory, const std::string& name);

// Locks an open file without waiting; "Cannot lock file" when it is held elsewhere.
runtime::Status LockFile_NoBlock(int fd);

}  // namespace qx::locking
