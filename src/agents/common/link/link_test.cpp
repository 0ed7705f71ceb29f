/*
 * Runs the link over real sockets in temporary directories and checks what its handlers do, in
 * what order, and how it ends. The handlers of a LinkFixture put their starts and returns into an
 * Events queue; a test connects a client, sends a byte that becomes a handler's result, and reads
 * the queue to see what followed. Fatal startup failures are checked in death tests, which wait on
 * the completion while the link's body ends the process. The last tests cover the records: their
 * encoding compared with a capture-agent program, their decoding, and the handler that sends them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/link/agentdata.h"
#include "agents/common/link/connectagents.h"
#include "agents/common/link/localsocket.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "peers/capture_agent/capture_agent.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::common {
namespace {

using runtime::Chan;
using runtime::Unit;
using namespace std::chrono_literals;

// Bounds every wait of these tests: a link that never answers fails the test, it does not
// hang it. No test measures time.
constexpr auto kBound = 30s;

// A client socket of this process.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    // The result is kept, not asserted: several tests expect the connect to fail once the link has
    // ended.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
  // would end the test process.
  bool Send(char c) { return ::send(fd_, &c, 1, MSG_NOSIGNAL) == 1; }
  // Waits until the agent closes the connection (true), reading and dropping what it sent.
  bool WaitClosed() {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // An error such as a reset counts as closed too; an interrupted call is repeated.
      if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// What the handlers did, in order: "a+" when handler a starts, "a-" when it returns.
class Events {
 public:
  void Add(std::string e) { ASSERT_TRUE(ch_.TrySend(std::move(e))); }
  std::string Next() {
    std::string e;
    // A timeout gives "(none)", which matches no event, so the caller's comparison fails with a
    // readable text.
    if (ch_.RecvFor(e, kBound, runtime::RealClock()) != runtime::RecvStatus::kValue)
      return "(none)";
    return e;
  }
  bool Empty() { return ch_.Len() == 0; }

 private:
  Chan<std::string> ch_{256};
};

// Adapts runtime::Go to StartFunc, so that the link's body runs in a task of its own and
// ConnectAgents can return.
void StartTask(std::string name, std::function<void()> body) {
  runtime::Go(std::move(name), std::move(body));
}

// Handler "a" reads one byte from its client and returns it as its result (0 when the
// connection ends first); handler "b" waits for its stop signal and returns 0.
struct LinkFixture {
  // The check-in table is the process's: a link of an earlier test may still report its end.
  static inline int count = 0;
  const std::string name = "connectToSniffer" + std::to_string(++count);
  testsupport::TempDir dir{"link"};
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path = dir.Path("qx-docpulse_42/ipc");
  Events events;
  runtime::OneShot listening;
  LinkQueues q;

  // The returned handler holds the fixture's pointer, so the link must have ended before the
  // fixture is destroyed. The same goes for WaitStop.
  CommFunc ReadResult() {
    return [this](const std::shared_ptr<Conn>& c, const StopSignal&) {
      events.Add("a+");
      char b = 0;
      auto r = c->Read(&b, 1);
      // Queued before the return, so the link cannot act on the result until "a-" is in the queue;
      // this is what puts it ahead of a "b-" that follows from it.
      events.Add("a-");
      // The byte is the exit code itself: a client that sends 7 makes the handler return 7. A
      // failed read or an ended connection gives kCommRestart.
      return r.ok() && *r == 1 ? static_cast<CommFuncExitcode>(b) : kCommRestart;
    };
  }
  CommFunc WaitStop() {
    return [this](const std::shared_ptr<Conn>&, const StopSignal& stop) {
      events.Add("b+");
      (void)stop.Recv();
      events.Add("b-");
      return kCommRestart;
    };
  }
  void Start(std::vector<CommFunc> handlers) {
    LinkOptions o;
    o.on_listening = [this] { listening.Raise(); };
    q = ConnectAgents(path, name, StartTask, std::move(handlers), runtime::RealClock(), o);
    // Waiting for the listening callback keeps a client from connecting before the socket is
    // bound.
    ASSERT_TRUE(listening.WaitFor(kBound, runtime::RealClock()));
  }
  bool Ended() {
    Unit u;
    // The completion is signalled by closing the channel, so kClosed is the one status that
    // counts; a timeout gives false.
    return q.exitCompleted.RecvFor(u, kBound, runtime::RealClock()) == runtime::RecvStatus::kClosed;
  }
  // Two events in either order.
  void ExpectBoth(const std::string& x, const std::string& y) {
    // The handlers run in separate tasks, so the order within a pair is not fixed; the order of
    // one pair after another is.
    std::string e1 = events.Next(), e2 = events.Next();
    EXPECT_TRUE((e1 == x && e2 == y) || (e1 == y && e2 == x)) << e1 << " " << e2;
  }
};

bool Exists(const std::string& p) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to nothing counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(Link, NoHandlersEndsAtOnceWithoutASocket) {
  testsupport::TempDir dir("link");
  bool started = false;
  auto q = ConnectAgents(
      dir.Path("x/ipc"), "t", [&](auto, auto) { started = true; }, {}, runtime::RealClock());
  // Checked without a wait: the channel must already be closed when ConnectAgents returns.
  EXPECT_TRUE(q.exitCompleted.Closed());
  EXPECT_FALSE(started);
  EXPECT_FALSE(Exists(dir.Path("x")));
}

// A start operation that drops the body (the task group shutting down): nothing will ever
// run, so the owner's wait for the completion must end.
TEST(Link, ABodyNeverStartedCompletesTheLink) {
  testsupport::TempDir dir("link");
  auto q = ConnectAgents(
      dir.Path("x/ipc"), "t", [](auto, auto) {}, {[](auto, auto) { return kCommDone; }},
      runtime::RealClock());
  EXPECT_TRUE(q.exitCompleted.Closed());
  // The directory is made by the body, so dropping the body must leave nothing on disk.
  EXPECT_FALSE(Exists(dir.Path("x")));
}

TEST(Link, SocketIsInADirectoryOfThisUserOnly) {
  LinkFixture f;
  f.Start({f.WaitStop()});
  struct stat st {};
  ASSERT_EQ(::stat(DirOf(f.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No client has connected yet; the status becomes kOK once one is served, as HandlerResults
  // checks.
  EXPECT_EQ(checkin::Lookup(f.name), checkin::kStarted);
  f.q.exitRequest.Close();
  EXPECT_TRUE(f.Ended());
  EXPECT_FALSE(Exists(f.path)) << "the listener removes its socket";
}

// What each handler result does to the connection, the other handler and the link.
TEST(Link, HandlerResults) {
  // The value 7 stands for any code without a name, which must end the link as kCommEnd does.
  // kCommDone has a test of its own, since its effect depends on how many handlers are left.
  struct Case {
    CommFuncExitcode result;
    bool link_ends;
  } cases[] = {{kCommRestart, false}, {kCommEnd, true}, {7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    LinkFixture f;
    f.Start({f.ReadResult(), f.WaitStop()});
    Client first(f.path);
    ASSERT_TRUE(first.ok());
    // Both handlers must be running before the byte goes out, or the stop of "b" would not be put
    // to the test.
    f.ExpectBoth("a+", "b+");
    EXPECT_EQ(checkin::Lookup(f.name), checkin::kOK);
    // For kCommRestart this sends a zero byte, which is still one byte read: the handler returns 0
    // because it was told to, not because its connection ended.
    ASSERT_TRUE(first.Send(static_cast<char>(c.result)));
    EXPECT_EQ(f.events.Next(), "a-");
    // Handler "b" waits on nothing but its stop signal, so its return shows that the signal was
    // closed. The order is fixed here, as "a" returned first and caused the stop.
    EXPECT_EQ(f.events.Next(), "b-") << "the other handler is stopped";
    EXPECT_TRUE(first.WaitClosed());
    if (c.link_ends) {
      EXPECT_TRUE(f.Ended());
      EXPECT_FALSE(Client(f.path).ok()) << "the listener is closed";
      continue;
    }
    // After a restart the same two handlers must run again on the next connection.
    Client second(f.path);
    ASSERT_TRUE(second.ok());
    f.ExpectBoth("a+", "b+");
    f.q.exitRequest.Close();
    // The exit request reaches both: "a" returns because its connection is closed under its read,
    // "b" because of the stop signal.
    f.ExpectBoth("a-", "b-");
    EXPECT_TRUE(f.Ended());
  }
}

TEST(Link, DoneHandlersAreNotRunAgainAndTheLastOneEndsTheLink) {
  LinkFixture f;
  f.Start({f.ReadResult(), f.ReadResult()});
  Client first(f.path);
  ASSERT_TRUE(first.ok());
  f.ExpectBoth("a+", "a+");
  // Both handlers read from the same connection, but there is a single byte, so one of them gets
  // it and returns kCommDone while the other goes on waiting.
  ASSERT_TRUE(first.Send(kCommDone));
  EXPECT_EQ(f.events.Next(), "a-");
  // The connection stays with the other handler; a new client replaces it.
  Client second(f.path);
  ASSERT_TRUE(second.ok());
  // The cut-off read returns kCommRestart, which keeps this handler in the list for the new
  // client.
  EXPECT_EQ(f.events.Next(), "a-") << "cut off by the new client";
  EXPECT_EQ(f.events.Next(), "a+") << "one handler left";
  ASSERT_TRUE(second.Send(kCommDone));
  EXPECT_EQ(f.events.Next(), "a-");
  EXPECT_TRUE(f.Ended());
  // A handler that had finished but was run again would have left another "a+" here.
  EXPECT_TRUE(f.events.Empty());
}

TEST(Link, ANewClientCutsOffTheOldOneWhoseHandlersReturnFirst) {
  LinkFixture f;
  f.Start({f.ReadResult(), f.WaitStop()});
  Client first(f.path);
  ASSERT_TRUE(first.ok());
  f.ExpectBoth("a+", "b+");
  Client second(f.path);
  ASSERT_TRUE(second.ok());
  // Reading the two returns before the two starts is the check itself: a new handler that started
  // too early would show up as a "+" in this pair.
  f.ExpectBoth("a-", "b-");
  f.ExpectBoth("a+", "b+");
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(second.Send(kCommEnd));
  f.ExpectBoth("a-", "b-");
  EXPECT_TRUE(f.Ended());
}

TEST(Link, ExitRequestWithoutAClientEndsTheLink) {
  LinkFixture f;
  f.Start({f.WaitStop()});
  f.q.exitRequest.Close();
  EXPECT_TRUE(f.Ended());
  // Handlers run on accepted connections, so with no client WaitStop must not have been entered.
  EXPECT_TRUE(f.events.Empty());
  EXPECT_FALSE(Client(f.path).ok());
}

// Runs `fn` in a child process under an unprivileged user; returns its exit status.
int AsOtherUser(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // groups. Status 99 marks a failed switch, apart from the results of `fn`.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(99);
    // _exit skips the exit handlers and the flushing of buffers that the child copied from the
    // test process.
    _exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal has no exit status and gives -1, which no caller expects.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A peer of another user is refused by the directory and, should it get through, by its
// credentials; either way the connected client stays.
TEST(Link, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testsupport::CapturedLog log;
  LinkFixture f;
  f.Start({f.ReadResult(), f.WaitStop()});
  Client mine(f.path);
  ASSERT_TRUE(mine.ok());
  f.ExpectBoth("a+", "b+");
  const std::string path = f.path;
  // The result becomes the child's exit status: 0 when connected and then closed by the agent
  // without data, 2 when the connect was denied (EACCES), 3 for another connect error, 4 when data
  // came or the read failed.
  auto connect_and_read = [path] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      return errno == EACCES ? 2 : 3;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);  // the agent closes it
    return n == 0 ? 0 : 4;
  };
  // Opens the test's own directory to other users, so that the refusal comes from the link's 0700
  // directory and not from the one around it.
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  EXPECT_EQ(AsOtherUser(connect_and_read), 2) << "the socket is closed to other users";
  // As if the directory and the socket were open to everyone.
  ASSERT_EQ(::chmod(DirOf(f.path).c_str(), 0755), 0);
  // On Linux, connecting to a socket file needs write permission on it, so the directory's mode
  // alone would not let the peer through.
  ASSERT_EQ(::chmod(f.path.c_str(), 0777), 0);
  // The connect succeeds this time, but uid 65534 is neither root nor the agent's user, so Accept
  // drops the connection and the peer reads its end.
  EXPECT_EQ(AsOtherUser(connect_and_read), 0) << "refused by its credentials";
  // Accept refuses a peer before it returns, so the link does not learn of a new client and has no
  // reason to replace the old one.
  EXPECT_TRUE(f.events.Empty()) << "the connected client was not cut off";
  ASSERT_TRUE(mine.Send(kCommEnd));
  f.ExpectBoth("a-", "b-");
  EXPECT_TRUE(f.Ended());
  EXPECT_NE(log.Text().find("refused a connection from uid 65534"), std::string::npos)
      << log.Text();
}

TEST(LinkDeathTest, ARegularFileAtTheSocketPathIsKeptAndTheBindFails) {
  // This style starts the test program anew for the child, because a plain fork would copy only
  // the calling thread, and the link works with several tasks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir("link");
  std::filesystem::create_directories(dir.Path("qx-docpulse_42"));
  const std::string path = dir.Write("qx-docpulse_42/ipc", "keep me");
  // An existing name of any kind makes bind fail with EADDRINUSE. The failure happens in the
  // link's own task, so the statement waits on the completion to stay alive until the process ends
  // with status 1.
  EXPECT_EXIT(
      {
        auto q = ConnectAgents(path, "", StartTask, {[](auto&, auto&) { return kCommEnd; }},
                               runtime::RealClock());
        (void)testsupport::RecvWithin(q.exitCompleted, "the exit on the failed bind");
      },
      testing::ExitedWithCode(1), "listen unix .*/ipc: bind: address already in use");
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
}

// The run directory may be writable by other accounts: what is planted at the socket
// directory's name is refused, and the process ends with a line naming the path before
// anything is changed or bound through it.
TEST(LinkDeathTest, WhatIsPlantedAtTheSocketDirectoryIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `plant` puts something at `at`, the name of the socket directory, and may use `elsewhere` as a
  // link's target. `reason` is a regular expression for what follows the common start of the error
  // line.
  struct Case {
    const char* what;
    std::function<void(const std::string& at, const std::string& elsewhere)> plant;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a link to a directory",
       [](const std::string& at, const std::string& elsewhere) {
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         std::filesystem::create_directory_symlink(elsewhere, at);
       },
       "open [^ ]*/qx-docpulse_42: not a directory"},
      {"a link to nothing",
       [](const std::string& at, const std::string& elsewhere) {
         // The target is left missing, so the check of its mode further down does not apply to
         // this case.
         std::filesystem::create_directory_symlink(elsewhere, at);
       },
       "open [^ ]*/qx-docpulse_42: not a directory"},
      {"a FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); },
       "mkdir [^ ]*/qx-docpulse_42: not a directory"},
      {"another user's directory",
       [](const std::string& at, const std::string&) {
         std::filesystem::create_directory(at);
         // Without root the chown fails; removing the directory then makes the lstat below skip
         // the case, where it would otherwise test a directory of this user.
         if (::chown(at.c_str(), 65534, 65534) != 0) std::filesystem::remove(at);
       },
       "open [^ ]*/qx-docpulse_42: owned by uid 65534, not this agent's user"},
  };
  // The death test's child runs this body again up to its statement: it must find what the
  // parent planted, not plant anew elsewhere.
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  // Both processes arrive at the parent's process id: with parent 4100, the child's getppid() and
  // the parent's getpid() both give qx-link-planted-4100.
  const std::string root = (std::filesystem::temp_directory_path() /
                            ("qx-link-planted-" + std::to_string(child ? ::getppid() : ::getpid())))
                               .string();
  if (!child) {
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string base = root + "/" + std::to_string(i);
    const std::string at = base + "/qx-docpulse_42";
    const std::string elsewhere = base + "/elsewhere";
    if (!child) {
      std::filesystem::create_directory(base);
      c.plant(at, elsewhere);
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;  // chown needs root
    auto run = [&] {
      LinkOptions o;
      // Reaching this point means the planted name was accepted; leaving with status 0 fails the
      // expected status 1 at once, without a wait for the timeout.
      o.on_listening = [] { ::_exit(0); };
      auto q = ConnectAgents(at + "/ipc", "", StartTask, {[](auto&, auto&) { return kCommEnd; }},
                             runtime::RealClock(), o);
      (void)testsupport::RecvWithin(q.exitCompleted, "the exit on the refused directory");
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                std::string("error creating run dir: ") + c.reason);
    EXPECT_FALSE(Exists(elsewhere + "/ipc")) << "bound through the link";
    if (Exists(elsewhere)) {
      ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
      // The target was given mode 0755 when planted, so a chmod to 0700 that followed the link
      // would show here.
      EXPECT_EQ(st.st_mode & 0777, 0755u) << "the link's target was changed";
    }
  }
  if (!child) std::filesystem::remove_all(root);
}

TEST(LinkDeathTest, InvalidPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](const std::string& path) {
    auto q = ConnectAgents(path, "", StartTask, {[](auto&, auto&) { return kCommEnd; }},
                           runtime::RealClock());
    (void)testsupport::RecvWithin(q.exitCompleted, "the exit on the invalid path");
  };
  // The directory parts of these two paths are "." and "/", neither of them a directory of the
  // socket's own.
  EXPECT_EXIT(run("ipc"), testing::ExitedWithCode(1), "invalid socket path ipc");
  EXPECT_EXIT(run("/ipc"), testing::ExitedWithCode(1), "invalid socket path /ipc");
  // Trimming leaves nothing of this path, so it fails earlier, on the socket name.
  EXPECT_EXIT(run(" \t "), testing::ExitedWithCode(1), "invalid socket name");
}

TEST(Link, ResolveAndDir) {
  auto r = resolve("  /var/run/pellucor/qx-docpulse_42/ipc\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/var/run/pellucor/qx-docpulse_42/ipc");
  EXPECT_FALSE(resolve("   ").ok());
  EXPECT_EQ(resolve("").error().message(), "invalid socket name");
  // Up to the last slash this is "/a/b/", which cleaning reduces to "/a/b".
  EXPECT_EQ(DirOf("/a/b//ipc"), "/a/b");
  EXPECT_EQ(DirOf("ipc"), ".");
  EXPECT_EQ(DirOf("/ipc"), "/");
}

// ---- the records sent to the capture agent ----

std::vector<MetricAgentData> Records() {
  // The third record holds line breaks and the largest 64-bit number, 2^64 - 1, as text; the last
  // one has nothing set.
  return {{kPlainValue, "slowOpThresholdMs", "100"},
          {kPlainValue, "slowOpThresholdMs", "0"},
          {kConnInfo, "db1", "u\nx\ny\n18446744073709551615\n1"},
          {}};
}

std::string JsonLines(const std::vector<MetricAgentData>& recs) {
  std::string out;
  for (const auto& r : recs) {
    // dump() escapes the line breaks inside a value, so each record stays on one line and can be
    // split with getline.
    out += nlohmann::json{{"Type", r.Type}, {"Name", r.Name}, {"Value", r.Value}}.dump() + "\n";
  }
  return out;
}

TEST(AgentData, StreamIsWhatGoWritesAndReads) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  gob::Encoder enc;
  std::string ours;
  // One encoder serves all records, because a gob stream describes a type once, before its first
  // value; a new encoder per record would repeat the description.
  for (const auto& r : Records()) enc.Encode<gob::StructCodec<MetricAgentData>>(r, &ours);
  auto go = testpeers::RunCaptureAgent({"encode", "agentdata"}, JsonLines(Records()));
  ASSERT_EQ(go.status, 0);
  EXPECT_EQ(ours, go.out) << "the same bytes as Go's encoder";
  auto back = testpeers::RunCaptureAgent({"decode", "agentdata"}, ours);
  ASSERT_EQ(back.status, 0) << back.out;
  // The lines are compared as parsed JSON, so the order of keys and the spacing do not matter.
  std::vector<nlohmann::json> got, want;
  std::istringstream a(back.out), b(JsonLines(Records()));
  for (std::string l; std::getline(a, l);) got.push_back(nlohmann::json::parse(l));
  for (std::string l; std::getline(b, l);) want.push_back(nlohmann::json::parse(l));
  EXPECT_EQ(got, want);
}

TEST(AgentData, DecodeConninfo) {
  using T = std::tuple<std::string, std::string, std::string, std::string, uint64_t, uint32_t>;
  // The record's Name goes in second place: "u\nb\nc\n42\n3" with the name "h" gives u, h, b, c,
  // 42, 3. A record that is refused gives the default tuple, with empty strings and zeros.
  struct Case {
    MetricAgentData rec;
    T want;
  } cases[] = {
      {{kConnInfo, "h", "u\nb\nc\n42\n3"}, T{"u", "h", "b", "c", 42, 3}},
      {{kConnInfo, "h", "u\nb\nc\n42\n+0"}, T{"u", "h", "b", "c", 42, 0}},
      {{kConnInfo, "h", "u\nb\nc\n42"}, T{}},       // four fields
      {{kConnInfo, "h", "\nb\nc\n42\n1"}, T{}},     // empty first field
      {{kConnInfo, "h", "u\nb\nc\n42\n-1"}, T{}},   // negative fifth
      {{kConnInfo, "h", "u\nb\nc\n-42\n1"}, T{}},   // signed fourth
      {{kConnInfo, "h", "u\nb\nc\n42\n1\n"}, T{}},  // six fields
      {{kPlainValue, "h", "u\nb\nc\n42\n1"}, T{}},  // another type
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rec.DecodeConninfo(), c.want) << c.rec.Value;
    // Importance is a fifth field other than zero: 3 gives true, "+0" gives false, and so does a
    // refused record, whose tuple holds 0 there.
    EXPECT_EQ(c.rec.IsConninfoImportant(), std::get<5>(c.want) != 0);
  }
  // The host is the record's Name and needs no valid Value, but the type must still be kConnInfo.
  EXPECT_EQ((MetricAgentData{kConnInfo, "h", ""}).DecodeConninfoHost(), "h");
  EXPECT_EQ((MetricAgentData{kPlainValue, "h", ""}).DecodeConninfoHost(), "");
}

TEST(AgentData, SenderDeliversQueuedRecordsAndStartsAStreamPerConnection) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  LinkFixture f;
  Chan<MetricAgentData> records(512);
  ASSERT_TRUE(records.TrySend({kPlainValue, "slowOpThresholdMs", "100"}));  // before any client
  // ReadResult notices the client's close, which a sender waiting for its next record would not;
  // its kCommRestart then stops the sender.
  f.Start({GetMetricAgentDataSenderFunc(records), f.ReadResult()});
  auto expect_record = [](testpeers::CaptureAgentClient& c, const std::string& value) {
    auto r = c.NextRecord();
    ASSERT_TRUE(r.contains("record")) << r.dump();
    EXPECT_EQ(r["record"],
              (nlohmann::json{{"Type", 1}, {"Name", "slowOpThresholdMs"}, {"Value", value}}));
  };
  {
    testpeers::CaptureAgentClient go(f.path);
    ASSERT_TRUE(go.connected()) << go.first().dump();
    EXPECT_EQ(f.events.Next(), "a+");
    expect_record(go, "100");
    ASSERT_TRUE(records.TrySend({kPlainValue, "slowOpThresholdMs", "250"}));
    expect_record(go, "250");
    EXPECT_EQ(go.Command({{"op", "close"}})["closed"], true);
    EXPECT_EQ(f.events.Next(), "a-");
  }
  testpeers::CaptureAgentClient again(f.path);
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(f.events.Next(), "a+");
  // Sent after the new "a+": the old handlers have returned by then, so the earlier sender cannot
  // take this record and lose it on a closed connection.
  ASSERT_TRUE(records.TrySend({kPlainValue, "slowOpThresholdMs", "5"}));
  expect_record(again, "5");  // a new decoder: the type is described again
  records.Close();            // the queue's producer is gone: the link ends
  EXPECT_EQ(f.events.Next(), "a-");
  EXPECT_TRUE(f.Ended());
  EXPECT_TRUE(again.NextRecord().contains("readerr"));
  EXPECT_FALSE(Client(f.path).ok()) << "the listener is closed";
}

TEST(AgentData, ARecordThatCannotBeWrittenIsLostWithAWarning) {
  testsupport::CapturedLog log;
  Chan<MetricAgentData> records(4);
  // A connection on which every write fails, to reach the sender's error path without a socket.
  class Broken final : public Conn {
   public:
    runtime::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    runtime::Status Write(std::string_view) override {
      return runtime::Error("write: broken pipe");
    }
    void Close() override {}
  };
  ASSERT_TRUE(records.TrySend({kPlainValue, "slowOpThresholdMs", "1"}));
  auto sender = GetMetricAgentDataSenderFunc(records);
  // Stays open, so the kCommRestart below comes from the failed write and not from a stop.
  Chan<Unit> stop(0);
  EXPECT_EQ(sender(std::make_shared<Broken>(), stop), kCommRestart);
  // The record was taken from the queue before the write and is not put back for the next
  // connection.
  EXPECT_EQ(records.Len(), 0u);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[WARN] error encoding attr: write: broken pipe"});
}

}  // namespace
}  // namespace qx::common
