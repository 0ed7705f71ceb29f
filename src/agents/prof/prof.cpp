/*
 * Takes one kind of profile over and over and hands each, as gzipped pprof, to an upload callback.
 * Profile parses the option, refuses what this build cannot do, prepares scratch space and then
 * loops. For the processor it runs the profiler through the interval and converts the file it
 * wrote; for other kinds it sleeps and then calls Snapshot. A failed conversion or upload is
 * logged and the loop goes on, so the loop itself returns just when the processor profiler will
 * not start.
 */
#include "agents/prof/prof.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include "agents/prof/pprof.h"
#include "config/strconv.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/readfile.h"
#include "core/runtime/task.h"
#include "log/log.h"

// The processor profiler (libprofiler) is always linked; the heap profiler lives in the
// profiling allocator, which only some builds link, so its entry points are weak.
extern "C" {
int ProfilerStart(const char* fname);
void ProfilerStop(void);
void HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace qx::prof {
namespace {

// The processor profiler writes counts of distinct stacks, not a record per sample, so a
// profile stays far below this; it bounds what a damaged one can make us hold.
constexpr size_t kMaxCpuProfile = 256 << 20;

std::vector<Frame> FramesOf(const std::vector<uintptr_t>& pcs) {
  std::vector<Frame> out;
  out.reserve(pcs.size());
  for (uintptr_t pc : pcs) out.push_back(Frame{pc, SymbolName(pc)});
  return out;
}

std::string TasksProfile() {
  ProfileBuilder b({{"tasks", "count"}});
  for (const auto& t : runtime::RunningTasks()) {
    // Each task is its own sample of value 1, so that the name and tid labels can tell apart tasks
    // created at the same place.
    b.AddSample(FramesOf(t.created_pcs), {1}, {{"task", t.name}, {"tid", std::to_string(t.tid)}});
  }
  return b.Gzipped();
}

std::string ThreadCreateProfile() {
  std::map<std::vector<uintptr_t>, int64_t> by_stack;
  // Tasks with the same creation stack share a sample: three started at one place give a single
  // sample of 3.
  for (const auto& t : runtime::RunningTasks()) by_stack[t.created_pcs]++;
  ProfileBuilder b({{"threadcreate", "count"}});
  for (const auto& [pcs, n] : by_stack) b.AddSample(FramesOf(pcs), {n});
  return b.Gzipped();
}

// The processor profiler's own file: machine words, a header [0, 3, 0, period_us, 0], then
// records [count, depth, pc...], ending with [0, 1, 0] and the memory map text.
runtime::Result<std::string> ConvertCpuProfile(const std::string& raw, int64_t duration_ns) {
  // The division drops leftover bytes, as the text at the end need not fill a whole word. Copying
  // into a word vector avoids reading misaligned memory.
  const size_t n = raw.size() / sizeof(uintptr_t);
  std::vector<uintptr_t> w(n);
  std::memcpy(w.data(), raw.data(), n * sizeof(uintptr_t));
  if (n < 5 || w[0] != 0 || w[1] != 3) return runtime::Error("prof: unreadable CPU profile");
  // The header gives microseconds. A period of 10000 becomes 10000000 ns, so a stack counted 7
  // times is charged 70000000 ns.
  const int64_t period_ns = static_cast<int64_t>(w[3]) * 1000;
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}});
  b.SetPeriod("cpu", "nanoseconds", period_ns);
  b.SetTime(0, duration_ns);
  // w[1] counts the header words after the first two, so records begin at 2 + 3 = 5. A record of
  // depth 3 takes 5 words, and the next begins at 10.
  for (size_t i = 2 + w[1]; i + 2 <= n;) {
    const uintptr_t count = w[i], depth = w[i + 1];
    if (count == 0) break;  // the trailer
    if (i + 2 + depth > n) return runtime::Error("prof: truncated CPU profile");
    std::vector<uintptr_t> pcs(w.begin() + static_cast<long>(i + 2),
                               w.begin() + static_cast<long>(i + 2 + depth));
    b.AddSample(FramesOf(pcs),
                {static_cast<int64_t>(count), static_cast<int64_t>(count) * period_ns});
    i += 2 + depth;
  }
  return b.Gzipped();
}

// The heap profiler's text: "heap profile: ..." then lines
// "inuse_n: inuse_bytes [alloc_n: alloc_bytes] @ pc pc ...".
std::string ConvertHeapProfile(const std::string& text) {
  ProfileBuilder b({{"inuse_objects", "count"},
                    {"inuse_space", "bytes"},
                    {"alloc_objects", "count"},
                    {"alloc_space", "bytes"}});
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.rfind("MAPPED_LIBRARIES", 0) == 0) break;
    long long a = 0, bb = 0, c = 0, d = 0;
    int used = 0;
    // %n stores the offset of the addresses and is not counted in the result, so 4 means that the
    // four numbers were read. Lines giving fewer are skipped.
    if (std::sscanf(line.c_str(), " %lld: %lld [ %lld: %lld] @%n", &a, &bb, &c, &d, &used) != 4) {
      continue;
    }
    std::vector<uintptr_t> pcs;
    std::istringstream addrs(line.substr(static_cast<size_t>(used)));
    for (std::string tok; addrs >> tok;) pcs.push_back(std::strtoull(tok.c_str(), nullptr, 16));
    b.AddSample(FramesOf(pcs), {a, bb, c, d});
  }
  return b.Gzipped();
}

// A private directory (0700) under the temporary directory and, for the processor profile, an
// empty file made in it with O_EXCL; for the heap profile the prefix of its files.
runtime::Result<std::pair<std::string, std::string>> MakeScratch(const std::string& kind) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return runtime::Error("temporary directory: " + ec.message());
  // mkdtemp writes the chosen name over the X characters, hence the modifiable string.
  std::string dir = (tmp / "qx-docpulse-prof-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    return runtime::Error("mkdtemp " + dir + ": " + runtime::ErrnoString(errno));
  }
  if (kind != "cpu") return std::make_pair(dir, dir + "/heap");
  std::string file = dir + "/cpu-XXXXXX";
  // The profiler opens the file by name later, so the descriptor is closed on return and the empty
  // file stays.
  const runtime::UniqueFd fd(::mkostemp(file.data(), O_CLOEXEC));
  if (!fd) {
    // Saved first because remove_all may change errno.
    const int err = errno;
    std::filesystem::remove_all(dir, ec);
    return runtime::Error("mkstemp " + file + ": " + runtime::ErrnoString(err));
  }
  return std::make_pair(dir, file);
}

}  // namespace

bool HeapProfilerAvailable() {
  // A weak function that was not linked has a null address, and calling it would crash. The whole
  // set is needed, since Profile starts and stops the profiler while Snapshot reads from it.
  return &HeapProfilerStart != nullptr && &GetHeapProfile != nullptr &&
         &HeapProfilerStop != nullptr;
}

runtime::Result<std::string> Snapshot(const std::string& kind) {
  if (kind == "tasks") return TasksProfile();
  if (kind == "threadcreate") return ThreadCreateProfile();
  if (kind == "heap") {
    if (!HeapProfilerAvailable()) return runtime::Error("prof: no heap profiler in this build");
    char* text = GetHeapProfile();
    if (text == nullptr) return runtime::Error("prof: heap profiler not running");
    std::string t(text);
    // The text was allocated for the caller, so it is copied and then freed before the conversion.
    std::free(text);
    return ConvertHeapProfile(t);
  }
  return runtime::Error("prof: bad profile type '" + kind + "'");
}

runtime::Error Profile(const Uploader& upload, const std::string& option, runtime::Clock& clock) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t at = option.find('/', from);
    // Empty parts are kept: cpu/30s gives two, while cpu gives one and cpu/30s/ gives three, both
    // refused below.
    parts.push_back(option.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() != 2) return runtime::Error("prof: option '" + option + "' isn't type/duration");
  auto interval = config::ParseDuration(parts[1]);
  if (!interval.ok()) {
    return runtime::Error("prof: bad duration in option '" + option +
                          "': " + interval.error().message());
  }
  const std::string& kind = parts[0];
  if (kind == "block" || kind == "mutex") {
    return runtime::Error("prof: profile type '" + kind + "' in option '" + option +
                          "' has no equivalent on this platform");
  }
  if (kind == "heap" && !HeapProfilerAvailable()) {
    return runtime::Error(
        "prof: heap profiles need the profiling allocator, which this build "
        "does not use (option '" +
        option + "')");
  }
  if (kind != "cpu" && kind != "heap" && kind != "tasks" && kind != "threadcreate") {
    return runtime::Error("prof: bad profile type in option '" + option + "'");
  }
  log::Printf("will send {} profile every {}", kind, gofmt::FormatDuration(*interval));

  // The profilers write by name: into a directory of our own, so that no one else can put a
  // file or a link in their way.
  std::string scratch_dir, scratch;
  if (kind == "cpu" || kind == "heap") {
    auto made = MakeScratch(kind);
    if (!made.ok()) {
      return runtime::Error(fmt::format("prof: error starting {} profile: {}",
                                        kind == "cpu" ? "CPU" : kind, made.error().message()));
    }
    scratch_dir = made->first;
    scratch = made->second;
  }
  // The destructor runs on each way out from here on. It stops the profilers before removing the
  // directory they write to, and its references are to variables declared earlier, which outlive
  // it.
  struct Undo {
    const std::string& kind;
    const std::string& dir;
    bool cpu_running = false;
    ~Undo() {
      if (cpu_running) ProfilerStop();
      if (kind == "heap") HeapProfilerStop();
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } undo{kind, scratch_dir};
  // Started after undo exists, so that an exception from here on still stops it.
  if (kind == "heap") HeapProfilerStart(scratch.c_str());

  for (;;) {
    if (kind == "cpu") {
      // 0 means failure. cpu_running is then still false, so undo does not stop a profile that
      // someone else started.
      if (ProfilerStart(scratch.c_str()) == 0) {
        return runtime::Error("prof: error starting CPU profile: another profile is running");
      }
      undo.cpu_running = true;
    }
    runtime::SleepFor(clock, *interval);
    runtime::Result<std::string> bytes = runtime::Error("");
    if (kind == "cpu") {
      // Stopping flushes the profile to the file, so it comes before the read. Clearing the flag
      // keeps undo from stopping the profiler a second time.
      ProfilerStop();
      undo.cpu_running = false;
      auto raw = runtime::ReadWholeFile(scratch, kMaxCpuProfile);
      bytes = raw.ok() ? ConvertCpuProfile(*raw, interval->count())
                       : runtime::Error("prof: " + raw.error().message());
    } else {
      // These kinds are taken at the end of the interval, so the first one goes out after a full
      // wait.
      bytes = Snapshot(kind);
    }
    runtime::Status st = bytes.ok() ? upload(kind, *bytes) : runtime::Status(bytes.error());
    if (!st.ok()) {
      log::Warnln("error sending", kind, "profile:", st.error());
    } else {
      log::Println("sent", kind, "profile");
    }
  }
}

}  // namespace qx::prof
