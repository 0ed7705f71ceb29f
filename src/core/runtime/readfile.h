// Reading a whole file: a FIFO or a device there is not waited on, anything but a regular file
// is refused, and no more than the caller's limit is read. A file the operator names (an option
// file, the credentials file, a certificate) may be a link; a name in a shared directory may not.
//
//   auto text = runtime::ReadWholeFile(path, kMaxOptionFile);
//   if (!text.ok()) return text.error();   // "read <path>: not a regular file", ...
#pragma once

#include <cstddef>
#include <string>

#include "core/runtime/result.h"

namespace qx::runtime {

// The codes of the readers' errors, for a caller that treats their steps apart.
// The file could not be opened as a regular file: it is missing, not allowed, or of another
// kind (a FIFO, a directory, a device).
inline constexpr char kFileNotOpened[] = "file-not-opened";
// It is larger than the limit, or grew past it while it was read.
inline constexpr char kFileTooLarge[] = "file-too-large";
// Reading it failed.
inline constexpr char kFileNotRead[] = "file-not-read";

// The content of `path`, at most `limit` bytes of it. The descriptor is held only for the call.
// Errors name the path: "open <path>: no such file or directory" (and the other reasons of
// open(2)), "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: larger than <limit> bytes", "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path, size_t limit);

// As ReadWholeFile, for a name in a directory that another account may write: the name itself
// must be a regular file, so a link, a FIFO, a device or a directory there is refused before
// anything is opened ("read <path>: not a regular file"; "lstat <path>: <reason>" when the name
// cannot be looked at), and what is opened is checked again.
Result<std::string> ReadWholeFileNoFollow(const std::string& path, size_t limit);

}  // namespace qx::runtime
