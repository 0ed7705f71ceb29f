// The process-wide levelled logger.
//
// Every line: local "YYYY/MM/DD HH:MM:SS ", at level SOURCE the caller's "file.cpp:123: ", then
// "[TAG] message", or "[TAG] pid[N] message" when the configured level is INFO or more verbose;
// a newline is added when the message lacks one. Lines go to standard error until
// `UseLogfile`. Each line is formatted and written as one unit under the logger's lock, so
// lines never interleave. A line below the configured level costs one comparison.
//
// Three forms per family, as in Go: plain (`Print(a, b)`: blanks only between two operands
// that are not texts), formatted (`Printf("n={}", n)`: fmt syntax), line (`Println(a, b)`:
// blanks between all operands). Operands render in their Go %v form (core/gofmt).
//
//   log::Printf("connected to {}", host);
//   log::Warnln("retrying in", delay);
//   log::Fatalln("host-id flag required.");   // exits with status 1
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/gofmt/gofmt.h"
#include "core/runtime/result.h"
#include "log/logfile/logfile.h"

namespace qx::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// The name of a level; any other value is a bug (runtime::Panic).
std::string LevelName(int level);

// Clamps to 0..7; SOURCE stores DEBUG and turns the source location on.
void SetLevel(int level);
int GetLevel();
bool SourceLocationOn();

// Opens the rotating log file and makes it the output. On error the output stays as it was.
runtime::Status UseLogfile(const std::string& file_name, const logfile::Options* options);
// Back to standard error (tests).
void UseStderr();

struct Loc {
  const char* file;
  int line;
};

namespace internal {

extern std::atomic<int> g_level;

inline bool Enabled(int level) { return g_level.load(std::memory_order_relaxed) >= level; }

// Writes one line: tag of `tag_level`, the message, the prefix chosen by the configured level
// (or always the pid form with `force_pid`). Never fails.
void Output(int tag_level, std::string_view message, Loc loc, bool force_pid = false);

[[noreturn]] void ExitProcess(int code);

// A format string with the caller's location.
template <class... A>
struct FmtLoc {
  fmt::format_string<A...> fmt;
  Loc loc;
  template <class S>
  consteval FmtLoc(const S& s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : fmt(s), loc{file, line} {}
};

// A leading text operand with the caller's location (for the forms that must be [[noreturn]]).
struct TextLoc {
  std::string_view text;
  Loc loc;
  TextLoc(const char* s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), loc{file, line} {}
  TextLoc(std::string_view s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), loc{file, line} {}
  TextLoc(const std::string& s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), loc{file, line} {}
};

// A level with the caller's location (the Write family).
struct LevelLoc {
  int level;
  Loc loc;
  LevelLoc(int l, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : level(l), loc{file, line} {}
};

template <int Level, bool Line, class... A>
struct Emit {
  explicit Emit(Loc loc, const A&... a) {
    if (!Enabled(Level)) return;
    Output(Level, Line ? gofmt::Sprintln(a...) : gofmt::Sprint(a...), loc);
  }
};

}  // namespace internal

// Plain and line forms are class templates so that the caller's location can follow the
// operands as default arguments (deduction guides below). The location parameters take
// their own types, reached only through a user-defined conversion, so that a lone text
// operand can never be taken for the file name.
namespace internal {
struct FileArg {
  const char* file;
  FileArg(const char* f) : file(f) {}  // NOLINT: implicit by design
};
struct LineArg {
  int line;
  LineArg(int l) : line(l) {}  // NOLINT: implicit by design
};
}  // namespace internal

#define QX_LOG_FAMILY(Name, Level, Line)                                  \
  template <class... A>                                                   \
  struct Name {                                                           \
    Name(const A&... a, internal::FileArg file = __builtin_FILE(),        \
         internal::LineArg line = __builtin_LINE()) {                     \
      internal::Emit<Level, Line, A...>(Loc{file.file, line.line}, a...); \
    }                                                                     \
  };                                                                      \
  template <class... A>                                                   \
  Name(const A&...) -> Name<A...>;

QX_LOG_FAMILY(Debug, DEBUG, false)
QX_LOG_FAMILY(Debugln, DEBUG, true)
QX_LOG_FAMILY(Warn, WARN, false)
QX_LOG_FAMILY(Warnln, WARN, true)
QX_LOG_FAMILY(Print, INFO, false)
QX_LOG_FAMILY(Println, INFO, true)
#undef QX_LOG_FAMILY

template <class... A>
void Debugf(internal::FmtLoc<std::type_identity_t<A>...> f, A&&... a) {
  if (internal::Enabled(DEBUG))
    internal::Output(DEBUG, fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}
template <class... A>
void Warnf(internal::FmtLoc<std::type_identity_t<A>...> f, A&&... a) {
  if (internal::Enabled(WARN))
    internal::Output(WARN, fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}
template <class... A>
void Printf(internal::FmtLoc<std::type_identity_t<A>...> f, A&&... a) {
  if (internal::Enabled(INFO))
    internal::Output(INFO, fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}

// The Write family: the level comes first.
template <class... A>
void Write(internal::LevelLoc l, const A&... a) {
  if (internal::Enabled(l.level)) internal::Output(l.level, gofmt::Sprint(a...), l.loc);
}
template <class... A>
void Writeln(internal::LevelLoc l, const A&... a) {
  if (internal::Enabled(l.level)) internal::Output(l.level, gofmt::Sprintln(a...), l.loc);
}
template <class... A>
void Writef(internal::LevelLoc l, fmt::format_string<A...> f, A&&... a) {
  if (internal::Enabled(l.level))
    internal::Output(l.level, fmt::format(f, std::forward<A>(a)...), l.loc);
}

// Fatal: logged at FATAL when the level is at least FATAL; the process then exits with 1.
template <class... A>
[[noreturn]] void Fatal(internal::TextLoc first, const A&... rest) {
  if (internal::Enabled(FATAL))
    internal::Output(FATAL, gofmt::Sprint(first.text, rest...), first.loc);
  internal::ExitProcess(1);
}
template <class... A>
[[noreturn]] void Fatalln(internal::TextLoc first, const A&... rest) {
  if (internal::Enabled(FATAL))
    internal::Output(FATAL, gofmt::Sprintln(first.text, rest...), first.loc);
  internal::ExitProcess(1);
}
template <class... A>
[[noreturn]] void Fatalf(internal::FmtLoc<std::type_identity_t<A>...> f, A&&... a) {
  if (internal::Enabled(FATAL))
    internal::Output(FATAL, fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
  internal::ExitProcess(1);
}

// Panic: logged at FATAL when the level is at least ERROR; then an unhandled failure
// (runtime::PanicError) carrying the message.
[[noreturn]] void PanicWith(std::string message, Loc loc);
template <class... A>
[[noreturn]] void Panic(internal::TextLoc first, const A&... rest) {
  PanicWith(gofmt::Sprint(first.text, rest...), first.loc);
}
template <class... A>
[[noreturn]] void Panicln(internal::TextLoc first, const A&... rest) {
  PanicWith(gofmt::Sprintln(first.text, rest...), first.loc);
}
template <class... A>
[[noreturn]] void Panicf(internal::FmtLoc<std::type_identity_t<A>...> f, A&&... a) {
  PanicWith(fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}

// A stateless value whose methods forward to the functions above (for the API client). Lines
// logged through it carry the location of the method.
struct Logger {
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (internal::Enabled(DEBUG))
      internal::Output(DEBUG, fmt::format(f, std::forward<A>(a)...), Here());
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (internal::Enabled(WARN))
      internal::Output(WARN, fmt::format(f, std::forward<A>(a)...), Here());
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    if (internal::Enabled(INFO))
      internal::Output(INFO, fmt::format(f, std::forward<A>(a)...), Here());
  }
  template <class... A>
  void Println(const A&... a) const {
    if (internal::Enabled(INFO)) internal::Output(INFO, gofmt::Sprintln(a...), Here());
  }
  template <class... A>
  void Warnln(const A&... a) const {
    if (internal::Enabled(WARN)) internal::Output(WARN, gofmt::Sprintln(a...), Here());
  }
  template <class... A>
  void Debugln(const A&... a) const {
    if (internal::Enabled(DEBUG)) internal::Output(DEBUG, gofmt::Sprintln(a...), Here());
  }
  template <class... A>
  void Debug(const A&... a) const {
    if (internal::Enabled(DEBUG)) internal::Output(DEBUG, gofmt::Sprint(a...), Here());
  }
  template <class... A>
  void Warn(const A&... a) const {
    if (internal::Enabled(WARN)) internal::Output(WARN, gofmt::Sprint(a...), Here());
  }
  template <class... A>
  void Print(const A&... a) const {
    if (internal::Enabled(INFO)) internal::Output(INFO, gofmt::Sprint(a...), Here());
  }
  template <class... A>
  void Write(int level, const A&... a) const {
    if (internal::Enabled(level)) internal::Output(level, gofmt::Sprint(a...), Here());
  }
  template <class... A>
  void Writeln(int level, const A&... a) const {
    if (internal::Enabled(level)) internal::Output(level, gofmt::Sprintln(a...), Here());
  }
  template <class... A>
  void Writef(int level, fmt::format_string<A...> f, A&&... a) const {
    if (internal::Enabled(level))
      internal::Output(level, fmt::format(f, std::forward<A>(a)...), Here());
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    if (internal::Enabled(FATAL)) internal::Output(FATAL, gofmt::Sprint(a...), Here());
    internal::ExitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    if (internal::Enabled(FATAL)) internal::Output(FATAL, gofmt::Sprintln(a...), Here());
    internal::ExitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    if (internal::Enabled(FATAL))
      internal::Output(FATAL, fmt::format(f, std::forward<A>(a)...), Here());
    internal::ExitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const {
    PanicWith(gofmt::Sprint(a...), Here());
  }
  template <class... A>
  [[noreturn]] void Panicln(const A&... a) const {
    PanicWith(gofmt::Sprintln(a...), Here());
  }
  template <class... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) const {
    PanicWith(fmt::format(f, std::forward<A>(a)...), Here());
  }

 private:
  static Loc Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
};

}  // namespace qx::log
