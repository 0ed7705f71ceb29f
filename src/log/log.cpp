#include "log/log.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/gofmt/gofmt.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"

namespace qx::log {
namespace internal {
std::atomic<int> g_level{INFO};
}  // namespace internal

namespace {

struct State {
  runtime::Mutex mu;  // one line at a time; also serialises SetLevel
  std::unique_ptr<logfile::LogFileWriter> file QX_GUARDED_BY(mu);
  std::atomic<bool> source{false};
};

State& state() {
  static State* s = new State();  // never destroyed: detached tasks may log during exit
  return *s;
}

void WriteStderr(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = ::write(STDERR_FILENO, data.data() + done, data.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;  // the line is lost
    done += static_cast<size_t>(k);
  }
}

std::string_view BaseName(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// "YYYY/MM/DD HH:MM:SS " in local time, from the real clock's precise reading: the coarse
// clock behind time(2) lags by up to a scheduler tick, and would stamp lines written just after
// a whole second with the second before.
constexpr size_t kStampSize = 20;
void Stamp(char* out) {
  const std::time_t now = std::chrono::system_clock::to_time_t(runtime::RealClock().Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::format_to_n(out, kStampSize, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whether `s[i]` starts a character that would break or hide a line: a control character but
// the tab (C0, DEL, C1 written in UTF-8) or a Unicode line or paragraph separator; `len` is
// then its length in bytes.
bool Breaks(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x20) return b != '\t';
  if (b == 0x7f) return true;
  if (b == 0xc2 && i + 1 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1]);
    len = 2;
    return c >= 0x80 && c <= 0x9f;
  }
  if (b == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    len = 3;
    return c == 0xa8 || c == 0xa9;
  }
  return false;
}

// `s` with what would break or hide a line escaped as Go writes it ("\n", "\x1b",
// "\u0085"), so that text from outside cannot start a line of its own. Everything else,
// backslashes included, is kept as it is.
void AppendEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (!Breaks(s, i, len)) {
      ++i;  // byte by byte: a cut-off sequence may hide a line feed in what follows
      continue;
    }
    out.append(s, from, i - from);
    const auto b = static_cast<unsigned char>(s[i]);
    if (const char* e = gofmt::ShortEscape(b); e != nullptr && len == 1) {
      out += e;  // never the tab, which Breaks leaves alone
    } else if (len == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      const unsigned rune = len == 2 ? static_cast<unsigned char>(s[i + 1])
                                     : 0x2000u + static_cast<unsigned char>(s[i + 2]) - 0x80u;
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", rune);
    }
    i += len;
    from = i;
  }
  out.append(s, from, std::string_view::npos);
}

// Text written by the agent itself, such as a stack: its line breaks are kept, and each line
// is escaped as above.
void AppendLines(std::string& out, std::string_view s) {
  for (size_t nl; (nl = s.find('\n')) != std::string_view::npos; s.remove_prefix(nl + 1)) {
    AppendEscaped(out, s.substr(0, nl));
    out += '\n';
  }
  AppendEscaped(out, s);
}

constexpr const char* kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                  "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

}  // namespace

std::string LevelName(int level) {
  if (level < 0 || level > 7) runtime::Panic(fmt::format("invalid log level {}", level));
  return kNames[level];
}

void SetLevel(int level) {
  State& s = state();
  runtime::MutexLock l(s.mu);
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  s.source.store(level == SOURCE);
  internal::g_level.store(level == SOURCE ? DEBUG : level);
}

int GetLevel() { return internal::g_level.load(std::memory_order_relaxed); }

bool SourceLocationOn() { return state().source.load(); }

runtime::Status UseLogfile(const std::string& file_name, const logfile::Options* options,
                           runtime::Clock& clock) {
  logfile::Options opts = options ? *options : logfile::Options{};
  auto w = logfile::New(file_name, opts, clock);
  if (!w.ok()) return w.error();
  State& s = state();
  runtime::MutexLock l(s.mu);
  s.file = std::move(*w);
  return {};
}

void UseStderr() {
  State& s = state();
  runtime::MutexLock l(s.mu);
  s.file.reset();
}

namespace internal {

void OutputWithStack(int tag_level, std::string_view message, std::string_view stack, Loc loc,
                     bool force_pid) {
  State& s = state();
  std::string line;
  line.reserve(message.size() + stack.size() + 64);
  line.resize(kStampSize);  // the time is taken when the line is written
  if (s.source.load(std::memory_order_relaxed)) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc.file), loc.line);
  }
  const char* tag = tag_level >= 0 && tag_level <= 7 ? kNames[tag_level] : "UNKNOWN";
  if (force_pid || g_level.load(std::memory_order_relaxed) >= INFO) {
    fmt::format_to(std::back_inserter(line), "[{}] pid[{}] ", tag, ::getpid());
  } else {
    fmt::format_to(std::back_inserter(line), "[{}] ", tag);
  }
  // One event, one line: only the message's own final line feed is kept.
  const bool ends_line = stack.empty() && !message.empty() && message.back() == '\n';
  AppendEscaped(line, ends_line ? message.substr(0, message.size() - 1) : message);
  AppendLines(line, stack);
  if (line.back() != '\n') line += '\n';

  runtime::MutexLock l(s.mu);
  Stamp(line.data());
  if (s.file) {
    (void)s.file->Write(line);  // a failed write loses the line
  } else {
    WriteStderr(line);
  }
}

void Output(int tag_level, std::string_view message, Loc loc, bool force_pid) {
  OutputWithStack(tag_level, message, {}, loc, force_pid);
}

void ExitProcess(int code) { ::_exit(code); }

}  // namespace internal

void PanicWith(std::string message, Loc loc) {
  if (internal::Enabled(ERROR)) internal::Output(FATAL, message, loc);
  runtime::Panic(message);
}

}  // namespace qx::log
