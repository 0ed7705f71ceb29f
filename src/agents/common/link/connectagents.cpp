/*
 * Serves a local socket to one client at a time and runs the given handlers on its connection.
 * ConnectAgents hands Link::Body to the start function; its loop accepts a client, closes the one
 * before, waits for the old handlers and starts the remaining ones on the new connection. A
 * handler's return code decides whether the client, the handler or the whole link ends. A Closer
 * task turns an exit request or the internal exit signal into closed sockets. mu_ guards the state
 * these tasks share.
 */
#include "agents/common/link/connectagents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>

#include "agents/checkin/checkin.h"
#include "agents/common/paths/paths.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace qx::common {
namespace {

// With the 250 ms pause, 240 quick failures take about a minute, so a lasting failure warns about
// once a minute, first at the 240th.
constexpr int kWarnEveryFailures = 240;
constexpr auto kRetryPause = std::chrono::milliseconds(250);

// The last element of `path`.
std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p: missing parents with 0755, the directory itself with `mode`.
runtime::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return runtime::OkStatus();
    return runtime::Error("mkdir " + dir + ": not a directory");
  }
  std::string parent = DirOf(dir);
  // For /run/a/b with just /run present, the recursion makes /run/a with 0755, then /run/a/b with
  // the given mode. It ends at the first directory that exists.
  if (parent != dir && parent != "." && parent != "/") QX_RETURN_IF_ERROR(MkdirAll(parent, 0755));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return runtime::Error("mkdir " + dir + ": " + runtime::ErrnoString(errno));
  }
  return runtime::OkStatus();
}

// The socket's directory, made when missing and opened without following a link planted in
// its place: it must be a directory of this agent's user, and is closed to every other user
// before the socket is bound in it. No file but an old socket is removed from the path. The
// open directory is what the socket is checked against once bound.
runtime::Result<runtime::UniqueFd> PrepareSocketDir(const std::string& path,
                                                    const std::string& dir) {
  QX_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  QX_ASSIGN_OR_RETURN(runtime::UniqueFd fd,
                      runtime::OpenNoFollow(dir, O_RDONLY, 0, runtime::FileKind::kDirectory));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return runtime::Error("stat " + dir + ": " + runtime::ErrnoString(errno));
  }
  if (st.st_uid != ::geteuid()) {
    return runtime::Error("open " + dir + ": owned by uid " + std::to_string(st.st_uid) +
                          ", not this agent's user");
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    log::Warnln("capture-agent link: cannot restrict the socket directory", dir + ":",
                runtime::ErrnoString(errno));
  }
  const std::string base = BaseOf(path);
  // A socket left by an earlier run would make bind fail. A link is not followed, so one that
  // points to a socket stays.
  if (::fstatat(fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlinkat(fd.get(), base.c_str(), 0);
  }
  return fd;
}

// The socket just bound at `path` is in the directory opened before: the directory's name
// still leads to it, and the socket there is the one the path gives. Made private to this
// user; otherwise an error naming the path.
runtime::Status CheckBoundSocket(const std::string& path, const std::string& dir, int dir_fd) {
  auto again = runtime::OpenNoFollow(dir, O_RDONLY, 0, runtime::FileKind::kDirectory);
  if (!again.ok()) return again.error();
  struct stat held {};
  struct stat now {};
  struct stat in_dir {};
  struct stat by_path {};
  const std::string base = BaseOf(path);
  // Device and inode together identify a file. The calls come first in the && chain, so the
  // structs are compared only once filled.
  const bool same_dir = ::fstat(dir_fd, &held) == 0 && ::fstat(again->get(), &now) == 0 &&
                        held.st_dev == now.st_dev && held.st_ino == now.st_ino;
  const bool same_socket = ::fstatat(dir_fd, base.c_str(), &in_dir, AT_SYMLINK_NOFOLLOW) == 0 &&
                           ::lstat(path.c_str(), &by_path) == 0 && S_ISSOCK(in_dir.st_mode) &&
                           in_dir.st_dev == by_path.st_dev && in_dir.st_ino == by_path.st_ino;
  if (!same_dir || !same_socket) {
    return runtime::Error("listen unix " + path + ": the socket directory " + dir +
                          " was replaced while binding");
  }
  (void)::fchmodat(dir_fd, base.c_str(), 0700, 0);
  return runtime::OkStatus();
}

// Has to be owned by a shared_ptr, since PassiveLoop and StartHandlers call shared_from_this to
// keep it alive in their tasks.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string checkin_name, std::vector<CommFunc> handlers,
       LinkQueues queues, runtime::Clock& clock, LinkOptions options)
      : path_(std::move(path)),
        checkin_(std::move(checkin_name)),
        queues_(queues),
        clock_(clock),
        on_listening_(std::move(options.on_listening)),
        handlers_(handlers.begin(), handlers.end()) {}
  // Every task of the link holds it: once it goes, no handler is left. This also ends the
  // owner's wait when the start operation refused to run the body (a shutdown begun).
  ~Link() { queues_.exitCompleted.Close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Body() {
    Report(checkin::kStarted);
    runtime::OneShot exit_signal;  // the internal exit signal of this run
    // Runs however PassiveLoop is left, by return or exception. Raising the signal wakes Closer,
    // which would otherwise go on waiting for an exit request.
    struct OnExit {
      Link* link;
      runtime::OneShot sig;
      ~OnExit() {
        sig.Raise();
        link->Report(checkin::kExited);
      }
    } on_exit{this, exit_signal};
    PassiveLoop(exit_signal);
  }

 private:
  void Report(const char* status) {
    if (!checkin_.empty()) (void)checkin::Update(checkin_, status, "", clock_);
  }

  void PassiveLoop(const runtime::OneShot& int_exit) {
    auto name = resolve(path_);
    if (!name.ok()) log::Fatalln(name.error().message());
    const std::string dir = DirOf(*name);
    // Refuses a path without a directory or directly under /, because PrepareSocketDir would set
    // that whole directory to 0700.
    if (dir.empty() || dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", *name);
    auto dir_fd = PrepareSocketDir(*name, dir);
    if (!dir_fd.ok()) log::Fatalln("error creating run dir:", dir_fd.error().message());
    auto listener = LocalListener::Listen(*name);
    if (!listener.ok()) log::Fatalln(listener.error().message());
    std::shared_ptr<LocalListener> l = *listener;
    struct CloseListener {
      std::shared_ptr<LocalListener> l;
      ~CloseListener() { l->Close(); }
    } close_listener{l};
    if (auto st = CheckBoundSocket(*name, dir, dir_fd->get()); !st.ok()) {
      log::Fatalln(st.error().message());
    }
    {
      runtime::MutexLock lock(mu_);
      listener_ = l;
    }
    auto self = shared_from_this();
    runtime::Go(checkin_ + "Closer", [self, int_exit] { self->Closer(int_exit); });
    if (on_listening_) on_listening_();

    while (!int_exit.Raised()) {
      {
        // While Accept waits, the client being served, if there is one, sits in previous_ and its
        // handlers keep running.
        runtime::MutexLock lock(mu_);
        previous_ = std::move(current_);
        current_.reset();
        ++running_;  // the accept
      }
      auto accepted = l->Accept();
      {
        runtime::MutexLock lock(mu_);
        // The accept is counted out before WaitIdle, which would otherwise wait for this very task
        // forever.
        Done();
        if (accepted.ok()) {
          // Closer may already have closed current_ and will not look again, so a late client is
          // closed here.
          if (int_exit.Raised()) {
            (*accepted)->Close();
          } else {
            current_ = *accepted;
          }
        }
        if (previous_) previous_->Close();
      }
      // The old handlers must have ended before Compact moves the entries and before the same
      // functions start on the new connection.
      WaitIdle();
      Compact(int_exit);
      if (int_exit.Raised()) break;
      if (!accepted.ok()) {
        Report(checkin::kError);
        if (++failures_ % kWarnEveryFailures == 0) {
          log::Warnln("error accepting connection:", accepted.error().message());
        }
        (void)runtime::SleepFor(clock_, kRetryPause, int_exit.C());
        continue;
      }
      Report(checkin::kOK);
      StartHandlers(int_exit);
    }
  }

  void StartHandlers(const runtime::OneShot& int_exit) {
    runtime::MutexLock lock(mu_);
    // Closer takes mu_ only after the exit signal is up. Either the signal is seen here and
    // nothing starts, or Closer comes later and raises the new restart_.
    if (!current_ || int_exit.Raised()) return;
    // The last client's signal may already be raised and would stop the new handlers at once.
    restart_ = runtime::OneShot();
    auto self = shared_from_this();
    for (size_t i = 0; i < handlers_.size(); ++i) {
      if (!handlers_[i]) continue;
      // Counted before the task starts, so WaitIdle cannot miss it.
      ++running_;
      CommFunc fn = *handlers_[i];
      runtime::Go(checkin_ + "Handler",
                  [self, i, fn, conn = current_, restart = restart_, int_exit] {
                    CommFuncExitcode rc = fn(conn, restart.C());
                    self->Apply(i, conn, restart, int_exit, rc);
                  });
    }
  }

  void Apply(size_t i, const std::shared_ptr<Conn>& conn, const runtime::OneShot& restart,
             const runtime::OneShot& int_exit, CommFuncExitcode rc) {
    runtime::MutexLock lock(mu_);
    switch (rc) {
      // The entry stays in handlers_, so this handler runs again with the next client; raising
      // restart tells the others on this connection to stop.
      case kCommRestart:
        conn->Close();
        restart.Raise();
        break;
      // The connection stays open for the rest. With two handlers, the first to finish leaves one
      // entry set; the second leaves none and raises the exit signal.
      case kCommDone: {
        handlers_[i].reset();
        bool any = false;
        for (const auto& h : handlers_) any = any || h.has_value();
        if (!any) int_exit.Raise();
        break;
      }
      // kCommEnd lands here, as does any other code: client and link both end.
      default:
        conn->Close();
        restart.Raise();
        int_exit.Raise();
        break;
    }
    Done();
  }

  // Drops the entries of finished handlers, keeping the order; none left ends the link.
  // Called while no handler runs.
  void Compact(const runtime::OneShot& int_exit) {
    runtime::MutexLock lock(mu_);
    std::vector<std::optional<CommFunc>> kept;
    for (auto& h : handlers_) {
      if (h) kept.push_back(std::move(h));
    }
    handlers_ = std::move(kept);
    if (handlers_.empty()) int_exit.Raise();
  }

  void Closer(const runtime::OneShot& int_exit) {
    if (runtime::Select().Recv(int_exit.C()).Recv(queues_.exitRequest).Wait() == 1) {
      int_exit.Raise();
    }
    {
      runtime::MutexLock lock(mu_);
      // Accept takes no signal, so closing the listener is what ends it. Both connections are
      // closed because the served client may be in either field.
      if (listener_) listener_->Close();
      if (current_) current_->Close();
      if (previous_) previous_->Close();
      restart_.Raise();
    }
    // The owner is told only after the pending accept and the handlers have been counted out.
    WaitIdle();
    queues_.exitCompleted.Close();
  }

  void Done() QX_REQUIRES(mu_) {
    if (--running_ == 0) idle_.notify_all();
  }

  void WaitIdle() {
    runtime::MutexLock lock(mu_);
    // CondWait gives up mu_ while it waits, or Done could never take it to count down.
    runtime::CondWait(idle_, mu_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; });
  }

  const std::string path_;
  const std::string checkin_;
  const LinkQueues queues_;
  runtime::Clock& clock_;
  const std::function<void()> on_listening_;
  uint64_t failures_ = 0;  // the link loop's own

  runtime::Mutex mu_;
  std::condition_variable idle_;
  int running_ QX_GUARDED_BY(mu_) = 0;  // handlers running, and a pending accept
  std::vector<std::optional<CommFunc>> handlers_ QX_GUARDED_BY(mu_);
  std::shared_ptr<Conn> current_ QX_GUARDED_BY(mu_);
  std::shared_ptr<Conn> previous_ QX_GUARDED_BY(mu_);
  std::shared_ptr<LocalListener> listener_ QX_GUARDED_BY(mu_);
  runtime::OneShot restart_ QX_GUARDED_BY(mu_);  // the stop signal of the current client
};

}  // namespace

runtime::Result<std::string> resolve(std::string_view path) {
  std::string trimmed(gofmt::TrimAsciiSpace(path));
  std::string pipe = trimmed;
  for (char& c : pipe) {
    if (c == '/') c = '\\';
  }
  // The backslash copy serves the check alone; the caller gets the trimmed path with its slashes.
  std::string scrubbed = telemetry::ScrubMetricNameComponent(pipe);
  if (scrubbed.empty() || scrubbed.find('?') != std::string::npos) {
    return runtime::Error("invalid socket name");
  }
  return trimmed;
}

std::string DirOf(std::string_view path) {
  size_t i = path.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

LinkQueues ConnectAgents(const std::string& path, const std::string& checkin_name, StartFunc start,
                         std::vector<CommFunc> handlers, runtime::Clock& clock,
                         LinkOptions options) {
  LinkQueues q{runtime::Chan<runtime::Unit>(0), runtime::Chan<runtime::Unit>(0)};
  if (handlers.empty()) {
    // Nothing is started, and the closed channel lets the owner's wait return at once.
    q.exitCompleted.Close();
    return q;
  }
  auto link =
      std::make_shared<Link>(path, checkin_name, std::move(handlers), q, clock, std::move(options));
  start(checkin_name.empty() ? "connectAgents" : checkin_name, [link] { link->Body(); });
  return q;
}

CommFunc GetMetricAgentDataSenderFunc(runtime::Chan<MetricAgentData> records) {
  return [records](const std::shared_ptr<Conn>& conn, const StopSignal& stop) {
    // A gob stream describes a type only once, so a new client could not decode the rest of an old
    // stream.
    gob::Encoder enc;  // a new stream on every connection
    for (;;) {
      std::optional<MetricAgentData> rec;
      // Index 0 is the stop signal. Returning kCommRestart keeps this handler for the next client.
      if (runtime::Select().Recv(stop).Recv(records, &rec).Wait() == 0) return kCommRestart;
      // An empty record means the channel was closed, and kCommEnd then ends the whole link.
      if (!rec) return kCommEnd;
      std::string bytes;
      enc.Encode<gob::StructCodec<MetricAgentData>>(*rec, &bytes);
      // The record has already been taken from the channel, so after a failed write it is not sent
      // again.
      if (auto st = conn->Write(bytes); !st.ok()) {
        log::Warnln("error encoding attr:", st.error().message());
        return kCommRestart;
      }
    }
  };
}

}  // namespace qx::common
