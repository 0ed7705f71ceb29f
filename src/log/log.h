// The process-wide levelled logger.
//
// Every line: the local time at which it is written, "YYYY/MM/DD HH:MM:SS ", at level SOURCE the
// caller's "file.cpp:123: ", then
// "[TAG] message", or "[TAG] pid[N] message" when the configured level is INFO or more verbose;
// a newline is added when the message lacks one. Text from outside may be in any message, so
// every control character in it but the tab, and its final newline, is escaped as Go writes
// it ("\n", "\x1b"): one event is always one line. Lines go to standard error until
// `UseLogfile`. Each line is formatted and written as one unit under the logger's lock, so
// lines never interleave. A line below the configured level costs one comparison.
//
// Three forms per family: plain (`Print(a, b)`: blanks only between two operands that are not
// texts), formatted (`Printf("n={}", n)`: fmt syntax), line (`Println(a, b)`: blanks between all
// operands). Operands render in their Go %v form (core/gofmt).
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

// Opens the rotating log file and makes it the output; `clock` names its backups. On error the
// output stays as it was.
runtime::Status UseLogfile(const std::string& file_name, const logfile::Options* options,
                           runtime::Clock& clock);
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
// The same line followed by `stack` as it is: a stack written by the agent itself, whose line
// breaks are kept (one frame a line) and whose other control characters are escaped.
void OutputWithStack(int tag_level, std::string_view message, std::string_view stack, Loc loc,
                     bool force_pid = false);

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

// A level with the caller's location (the Write family).
struct LevelLoc {
  int level;
  Loc loc;
  LevelLoc(int l, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : level(l), loc{file, line} {}
};

}  // namespace internal

// The plain and line forms take their first operand through `FirstArg`, whose converting
// constructor also picks up the caller's location as default arguments (the location
// parameters have types of their own, so that no operand can be taken for them). The operand
// is kept by reference and rendered only when the line is written.
namespace internal {
struct FileArg {
  const char* file;
  FileArg(const char* f) : file(f) {}  // NOLINT: implicit by design
};
struct LineArg {
  int line;
  LineArg(int l) : line(l) {}  // NOLINT: implicit by design
};

struct FirstArg {
  template <class T>
  FirstArg(const T& v, FileArg file = __builtin_FILE(),  // NOLINT: implicit by design
           LineArg line = __builtin_LINE())
      : value(&v),
        append([](std::string& out, const void* p) {
          gofmt::AppendV(out, *static_cast<const T*>(p));
        }),
        is_text(gofmt::detail::IsText<T>),
        loc{file.file, line.line} {}
  const void* value;
  void (*append)(std::string&, const void*);
  bool is_text;
  Loc loc;
};

// fmt.Sprint and fmt.Sprintln over a first operand and the rest.
template <class... A>
std::string Join(bool line, const FirstArg& first, const A&... rest) {
  std::string out;
  first.append(out, first.value);
  [[maybe_unused]] bool prev_text = first.is_text;
  (
      [&] {
        constexpr bool text = gofmt::detail::IsText<A>;
        if (line || (!text && !prev_text)) out += ' ';
        gofmt::AppendV(out, rest);
        prev_text = text;
      }(),
      ...);
  if (line) out += '\n';
  return out;
}

template <class... A>
void Emit(int level, bool line, const FirstArg& first, const A&... rest) {
  if (Enabled(level)) Output(level, Join(line, first, rest...), first.loc);
}
// A line without operands carries no location.
inline void EmitEmpty(int level, bool line) {
  if (Enabled(level)) Output(level, line ? "\n" : "", Loc{"?", 0});
}
}  // namespace internal

#define QX_LOG_FAMILY(Name, Level, Line)                  \
  template <class... A>                                   \
  void Name(internal::FirstArg first, const A&... rest) { \
    internal::Emit(Level, Line, first, rest...);          \
  }                                                       \
  inline void Name() { internal::EmitEmpty(Level, Line); }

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
[[noreturn]] void Fatal(internal::FirstArg first, const A&... rest) {
  internal::Emit(FATAL, false, first, rest...);
  internal::ExitProcess(1);
}
template <class... A>
[[noreturn]] void Fatalln(internal::FirstArg first, const A&... rest) {
  internal::Emit(FATAL, true, first, rest...);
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
[[noreturn]] void Panic(internal::FirstArg first, const A&... rest) {
  PanicWith(internal::Join(false, first, rest...), first.loc);
}
template <class... A>
[[noreturn]] void Panicln(internal::FirstArg first, const A&... rest) {
  PanicWith(internal::Join(true, first, rest...), first.loc);
}
template <class... A>
[[noreturn]] void Panicf(internal::FmtLoc<std::type_identity_t<A>...> f, A&&... a) {
  PanicWith(fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}

}  // namespace qx::log
