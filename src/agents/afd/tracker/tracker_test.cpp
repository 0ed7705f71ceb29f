/*
 * Exercises the fault tracker's writer and reader against a temporary directory, mostly by calling
 * `RecordFault` and `scan` directly with made-up times, so that the age and deletion limits are
 * hit to the second without waiting. The fixture owns the directory, the tracker, a receive queue
 * and a check-in handle, and the tests judge results by directory entries, queue lengths, log
 * lines and the handle's status. File times are set relative to a fixed instant, because the
 * reader compares them with the tick it is given. The last group runs the real loops on the shared
 * worker and synchronises through queues and one-shot signals, where the order of sends and closes
 * decides the outcome.
 */
#include "agents/afd/tracker/tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/afd/tracker/files.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/queue_subscriber.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same second as the `Start` of `SampleEvent`, so a tick at T0 + n sees that event as exactly
// n seconds old.
const runtime::Time T0{std::chrono::seconds(1700000000)};

// Host 77 appears as 0x4d in the expected debug text below, and the score 15.25 has an exact
// binary form, so tests can compare it with plain equality. Changing a value here means changing
// `kGolden` and that debug text too.
Event SampleEvent() {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 77;
  e.Type = "MongoDB Server Stall";
  e.Category = "stall";
  e.Metric = "mongo.status.opcounters.total";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 15.25;
  e.Message = "MongoDB Server Stall - Duration 1.00s, Severity 15.25";
  return e;
}

// The exact bytes written for `SampleEvent`, including member order and the final newline. `group`
// and `meta` are written even when empty and the digest is a string, while the unset action,
// alert, internal and resolved members are left out.
constexpr char kGolden[] =
    "{\"start\":1700000000,\"uuid\":\"0123456789abcdef0123456789abcdef\",\"host\":77,"
    "\"type\":\"MongoDB Server Stall\",\"category\":\"stall\",\"group\":\"\","
    "\"metric\":\"mongo.status.opcounters.total\",\"duration\":1,\"level\":\"warn\","
    "\"score\":15.25,\"digest\":\"0\",\"message\":\"MongoDB Server Stall - Duration 1.00s, "
    "Severity 15.25\",\"meta\":\"\"}\n";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no defined order. Leftover temporary files are listed
// too, which lets a test prove that none remains.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the entry's own time, not that of a link's target, so links can be given an age as well.
// The assertion returns from this helper alone: on failure the calling test is marked failed but
// carries on.
void SetModified(const std::string& path, runtime::Time t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TrackerTest : public ::testing::Test {
 protected:
  // The members declared further down are already constructed when this body runs, so the
  // directory exists here. The 120 s interlude is the limit behind the 120 s and 121 s cases in
  // the tests.
  TrackerTest() {
    t->NotifyDir = dir.path();
    t->Interlude = 120s;
    t->FaultFileName = "qx-docpulse-%s.fault";
    t->Host = 77;
    t->AgentName = "qx-docpulse";
  }

  // Another agent's fault file, modified `age` before T0.
  std::string Other(const std::string& name, const std::string& content, runtime::Duration age) {
    std::string p = dir.Write(name, content);
    SetModified(p, T0 - age);
    return p;
  }
  // Runs one reader tick at T0 + `after`; no real time passes.
  void Scan(runtime::Duration after) { t->scan(T0 + after, received, *handle); }
  // Looks at the entry itself without following links, so a link counts as present whatever it
  // points to.
  bool Exists(const std::string& name) { return fs::exists(fs::symlink_status(dir.Path(name))); }

  testsupport::TempDir dir{"faults"};
  std::shared_ptr<Tracker> t = std::make_shared<Tracker>();
  runtime::Chan<Event> received{5};
  // A zero timeout starts no watchdog, so silence cannot change the status in the middle of a
  // test. Statuses live in a process-wide table keyed by name; starting the handle again for the
  // next test resets the entry to started.
  std::shared_ptr<checkin::State> handle =
      checkin::StartWithTimeout("tracker.test", 0s, runtime::RealClock());
};

// ---- writer ----

TEST_F(TrackerTest, WritesOneFileNamedByTheEventWithItsJson) {
  // The umask limits the mode of a new file, so it is fixed to make the 0640 check independent of
  // the environment. It belongs to the whole process and is put back straight after the write.
  const mode_t old = ::umask(022);
  t->RecordFault(SampleEvent(), T0 + 60s);
  ::umask(old);
  const std::string name = "qx-docpulse-0123456789abcdef0123456789abcdef.fault";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});  // and no ".tmp"
  EXPECT_EQ(Read(dir.Path(name)), kGolden);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TrackerTest, WritesHtmlSafeStringsAndOptionalMembers) {
  Event e = SampleEvent();
  e.Message = "a<b>&c";
  e.Category.clear();
  e.Action = "x";
  e.Alert = 3;
  e.Internal = e.Resolved = true;
  // The largest 64-bit value. As a JSON number it would lose digits in readers that use doubles,
  // which are exact only up to 2^53; the string form survives the round trip checked below.
  e.Digest = 18446744073709551615u;
  auto json = EncodeFaultFile(e);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("category"), std::string::npos);
  EXPECT_NE(json->find("\"message\":\"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"digest\":\"18446744073709551615\",\"message\""), std::string::npos);
  // The optional members follow `meta` in this order once they are set.
  EXPECT_NE(json->find("\"meta\":\"\",\"action\":\"x\",\"alert\":3,\"internal\":true,"
                       "\"resolved\":true}\n"),
            std::string::npos)
      << *json;
  // And reads back the same.
  Event back;
  ASSERT_TRUE(apiclient::DecodeJson(*json, &back).ok());
  EXPECT_EQ(back.Digest, e.Digest);
  EXPECT_EQ(back.Message, e.Message);
  EXPECT_TRUE(back.Resolved);
}

TEST_F(TrackerTest, OldEventsAreDroppedUnlessNoTickCameYet) {
  testsupport::CapturedLog log(log::DEBUG);
  Event old = SampleEvent();
  t->RecordFault(old, T0 + 121s);  // started 121 s before now
  EXPECT_TRUE(Names(dir.path()).empty());
  EXPECT_TRUE(
      log.Has("[DEBUG] fault is too old, ignoring: api.Event{Start:0x6553f100, "
              "UUID:\"0123456789abcdef0123456789abcdef\", Host:0x4d, Type:\"MongoDB "
              "Server Stall\", Category:\"stall\", Group:\"\", Metric:\"mongo.status."
              "opcounters.total\", Duration:1, Level:\"warn\", Score:15.25, Digest:0x0, "
              "Message:\"MongoDB Server Stall - Duration 1.00s, Severity 15.25\", "
              "Meta:\"\", Action:\"\", Alert:0x0, Internal:false, Resolved:false}"));
  // The limit is inclusive: 121 s was dropped above, while 120 s equals the interlude and is
  // written.
  t->RecordFault(old, T0 + 120s);  // exactly the interlude: still recent
  EXPECT_EQ(Names(dir.path()).size(), 1u);

  // The next write uses the same identifier and so the same file name. Without emptying the
  // directory, the file from the previous step would satisfy the count even if nothing were
  // written.
  fs::remove_all(dir.path());
  fs::create_directory(dir.path());
  old.Start = 0;
  // With no tick yet there is no "now" to measure against, so even an event that started at 0 is
  // written. The log then shows year 1 as the time.
  t->RecordFault(old, std::nullopt);
  EXPECT_EQ(Names(dir.path()).size(), 1u);
  bool recent = false;
  for (const auto& l : log.Lines()) {
    recent |=
        l.rfind("[DEBUG] fault is recent (", 0) == 0 &&
        l.find(" now:0001-01-01 00:00:00 +0000 UTC): api.Event{Start:0x0,") != std::string::npos;
  }
  EXPECT_TRUE(recent);
}

TEST_F(TrackerTest, LongerStaleTemporaryFileIsTruncated) {
  const std::string path = t->FaultFilePath(SampleEvent().UUID);
  // 4096 bytes is longer than the JSON, so without truncation a tail of x's would follow it in the
  // published file.
  std::ofstream(path + ".tmp") << std::string(4096, 'x');
  t->RecordFault(SampleEvent(), T0);
  EXPECT_EQ(Read(path), kGolden);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(TrackerTest, LinkAtTheTemporaryNameIsNotFollowed) {
  testsupport::CapturedLog log;
  const std::string victim = dir.Write("victim", "precious");
  const std::string path = t->FaultFilePath(SampleEvent().UUID);
  fs::create_symlink(victim, path + ".tmp");
  t->RecordFault(SampleEvent(), T0);
  EXPECT_EQ(Read(victim), "precious");
  // This check follows links, so it would also catch the link itself having been renamed into
  // place, since its target exists.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log.Has("[WARN] open " + path + ".tmp: too many levels of symbolic links"));
}

TEST_F(TrackerTest, FifoAtTheTemporaryNameIsNotPublished) {
  testsupport::CapturedLog log;
  const std::string path = t->FaultFilePath(SampleEvent().UUID);
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
  t->RecordFault(SampleEvent(), T0);
  // Checked without following links: no entry of any kind may appear under the final name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(log.Has("[WARN] open " + path + ".tmp: not a regular file"));
}

TEST_F(TrackerTest, WriteFailureIsLoggedAndTheEventLost) {
  testsupport::CapturedLog log;
  // The writer does not create the directory. `RecordFault` returns nothing, so the log line is
  // the caller's one sign that the event was lost.
  t->NotifyDir = dir.Path("missing");
  t->RecordFault(SampleEvent(), T0);
  EXPECT_TRUE(log.Has("[WARN] open " + dir.Path("missing") +
                      "/qx-docpulse-0123456789abcdef0123456789abcdef.fault.tmp: no such file or "
                      "directory"));
}

// ---- reader ----

TEST_F(TrackerTest, RecentFileIsAcknowledgedOnceAndDeletedSixSecondsLater) {
  testsupport::CapturedLog log;
  Other("agent-b-1.fault", kGolden, 10s);
  Scan(0s);
  ASSERT_EQ(received.Len(), 1u);
  Event e = *received.TryRecv();
  EXPECT_EQ(e.UUID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(e.Score, 15.25);
  EXPECT_EQ(e.Category, "stall");
  EXPECT_TRUE(log.Has("[INFO] acknowledged fault agent-b-1.fault"));
  // At 5 s the file is exactly at the delay, not past it, so it must still be there; the tick at 6
  // s is the first one beyond it. The queue stays empty meanwhile because a file once taken is not
  // offered again.
  for (auto s : {1s, 2s, 3s, 4s, 5s}) {
    Scan(s);
    EXPECT_TRUE(Exists("agent-b-1.fault")) << s.count();
  }
  EXPECT_EQ(received.Len(), 0u);
  Scan(6s);
  EXPECT_FALSE(Exists("agent-b-1.fault"));
  EXPECT_TRUE(t->FaultsSeen.empty());
  EXPECT_EQ(handle->Get(), checkin::kOK);
}

TEST_F(TrackerTest, OldFileIsOnlyDeleted) {
  testsupport::CapturedLog log;
  // All three files hold the same event, started at T0, so the differing outcomes come from the
  // modification time and not from the `start` inside the JSON.
  Other("agent-b-2.fault", kGolden, 180s);
  Other("agent-b-3.fault", kGolden, 121s);
  Other("agent-b-4.fault", kGolden, 120s);  // just within the interlude
  Scan(0s);
  ASSERT_EQ(received.Len(), 1u);
  EXPECT_TRUE(log.Has("[INFO] acknowledged fault agent-b-4.fault"));
  Scan(6s);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST_F(TrackerTest, UndecodableFilesWarnOnceAndAreDeleted) {
  testsupport::CapturedLog log;
  Other("bad.fault", "{\"start\":", 1s);
  Other("typed.fault", "{\"start\":\"soon\",\"digest\":0}", 1s);
  // 65536 spaces plus "{}" make 65538 bytes, two over the limit. The next file has 65534 spaces
  // plus "{}", exactly 65536, and is accepted: leading blanks are valid JSON and an empty object
  // decodes to a default event.
  Other("big.fault", std::string(kMaxFaultFile, ' ') + "{}", 1s);
  Other("fits.fault", std::string(kMaxFaultFile - 2, ' ') + "{}", 1s);
  Scan(0s);
  // The second tick is there to show that a file that failed to decode is not tried again, which
  // the count of three warnings confirms.
  Scan(1s);
  EXPECT_TRUE(log.Has("[WARN] Couldn't unmarshall JSON for fault file bad.fault: invalid JSON"));
  EXPECT_TRUE(
      log.Has("[WARN] Couldn't unmarshall JSON for fault file big.fault: larger than "
              "65536 bytes"));
  EXPECT_TRUE(
      log.Has("[WARN] Couldn't unmarshall JSON for fault file typed.fault: json: "
              "cannot unmarshal string into Go struct field Event.start of type uint32"));
  EXPECT_TRUE(log.Has("[INFO] acknowledged fault fits.fault"));
  int warnings = 0;
  for (const auto& l : log.Lines()) warnings += l.rfind("[WARN]", 0) == 0;
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(received.Len(), 1u);  // only the file that could be read
  Scan(6s);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST_F(TrackerTest, FifoIsNotOpenedForReadingAndIsDeleted) {
  testsupport::CapturedLog log;
  const std::string fifo = dir.Path("x.fault");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SetModified(fifo, T0 - 1s);
  Scan(0s);  // would block for ever if it waited for a writer
  EXPECT_TRUE(log.Has("[WARN] read " + fifo + ": not a regular file"));
  EXPECT_EQ(received.Len(), 0u);
  Scan(6s);
  EXPECT_FALSE(Exists("x.fault"));
}

TEST_F(TrackerTest, LinkNamedLikeAFaultFileIsNotFollowed) {
  testsupport::CapturedLog log;
  // The target's name does not end in ".fault", so the reader passes over it and the link is the
  // sole candidate.
  const std::string target = Other("target.json", kGolden, 1s);
  fs::create_symlink(target, dir.Path("link.fault"));
  SetModified(dir.Path("link.fault"), T0 - 1s);
  Scan(0s);
  EXPECT_EQ(received.Len(), 0u);
  EXPECT_TRUE(log.Has("[WARN] read " + dir.Path("link.fault") + ": not a regular file"));
  Scan(6s);
  EXPECT_FALSE(Exists("link.fault"));
  EXPECT_TRUE(Exists("target.json"));  // the link goes, not what it points to
}

TEST_F(TrackerTest, FullQueueOffersAgainUntilTakenAndTheDelayStartsThen) {
  testsupport::CapturedLog log(log::DEBUG);
  runtime::Chan<Event> one(1);
  // Fills the single slot so that the reader's offers are refused.
  ASSERT_TRUE(one.TrySend(Event{}));
  Other("agent-c.fault", kGolden, 1s);
  // A refused file is not recorded as seen, so each of these ticks offers it again and logs one
  // refusal.
  for (auto s : {0s, 1s, 2s}) t->scan(T0 + s, one, *handle);
  int busy = 0;
  for (const auto& l : log.Lines())
    busy += l == "[DEBUG] couldn't send fault notification to channel";
  EXPECT_EQ(busy, 3);
  ASSERT_TRUE(one.TryRecv());
  t->scan(T0 + 3s, one, *handle);
  ASSERT_EQ(one.Len(), 1u);
  EXPECT_EQ(one.TryRecv()->UUID, "0123456789abcdef0123456789abcdef");
  // The file was taken at T0 + 3 s, so its delay counts from there: 8 - 3 = 5 s is not yet past
  // the limit, and 9 - 3 = 6 s is. Counted from the first refused offer, it would already be gone
  // here.
  t->scan(T0 + 8s, one, *handle);
  EXPECT_TRUE(Exists("agent-c.fault"));
  t->scan(T0 + 9s, one, *handle);
  EXPECT_FALSE(Exists("agent-c.fault"));
  EXPECT_EQ(one.Len(), 0u);
}

TEST_F(TrackerTest, OwnFilesAndOtherNamesAreLeftAlone) {
  // Names must end in exactly ".fault", and a name holding the agent's name anywhere, not just at
  // the front, counts as our own.
  const std::vector<std::string> kept = {"a.faults", "a.fault.tmp",         "a.faultx",
                                         "a.fault~", "qx-docpulse-1.fault", "x-qx-docpulse.fault",
                                         "fault"};
  for (const auto& n : kept) Other(n, kGolden, 1s);
  // Room for two full rounds: a file wrongly seen at 0 s would be deleted at 6 s, and one first
  // seen at 7 s at 13 s.
  for (auto s : {0s, 6s, 7s, 13s}) Scan(s);
  EXPECT_EQ(received.Len(), 0u);
  for (const auto& n : kept) EXPECT_TRUE(Exists(n)) << n;
  EXPECT_TRUE(t->FaultsSeen.empty());
}

TEST_F(TrackerTest, ForgetsFilesThatAreGone) {
  Other("gone.fault", kGolden, 1s);
  Scan(0s);
  EXPECT_EQ(t->FaultsSeen.count("gone.fault"), 1u);
  // An entry for a vanished file has to go, or a later file of the same name would count as
  // already seen and inherit the old time.
  fs::remove(dir.Path("gone.fault"));  // another agent took it
  Scan(1s);
  EXPECT_TRUE(t->FaultsSeen.empty());
}

TEST_F(TrackerTest, FileThatCannotBeDeletedIsSeenAgain) {
  testsupport::CapturedLog log(log::DEBUG);
  // A directory stands in for an entry that cannot be unlinked.
  fs::create_directory(dir.Path("d.fault"));
  SetModified(dir.Path("d.fault"), T0 - 1s);
  Scan(0s);
  Scan(6s);  // the deletion fails
  EXPECT_TRUE(log.Has("[DEBUG] remove " + dir.Path("d.fault") + ": is a directory"));
  // The entry is dropped even though the deletion failed, so the name starts over as new at the
  // next tick and gets another attempt after a fresh delay.
  EXPECT_TRUE(t->FaultsSeen.empty());
  Scan(7s);  // new again
  EXPECT_EQ(t->FaultsSeen.count("d.fault"), 1u);
}

TEST_F(TrackerTest, UnreadableDirectoryMarksTheHandle) {
  testsupport::CapturedLog log;
  t->NotifyDir = dir.Path("later");
  Scan(0s);
  EXPECT_EQ(handle->Get(), checkin::kError);
  EXPECT_TRUE(log.Has("[WARN] open " + dir.Path("later") + ": no such file or directory"));
  fs::create_directory(dir.Path("later"));
  // A failed look is not kept: the next tick opens the directory again, and its success turns the
  // status back to OK.
  Scan(1s);
  EXPECT_EQ(handle->Get(), checkin::kOK);
}

// Ticks on the real clock, more than a second after the directory last changed, where a
// listing serves again while the directory is unchanged: what changes in it is still seen.
// Each change waits past the file system's timestamp granularity after the last look, as a
// change a tick later always does.
TEST_F(TrackerTest, KeptListingSeesEveryChangeOfTheDirectory) {
  // Two seconds ahead of the real clock, so ticks fall more than a second after the directory's
  // own change time, which unlike the files' times is left real here.
  const runtime::Time now = runtime::RealClock().Now() + 2s;
  auto later_change = [] { runtime::SleepFor(runtime::RealClock(), 50ms); };
  auto recent = [&](const std::string& name) { SetModified(dir.Write(name, kGolden), now - 1s); };
  runtime::Chan<Event> one(1);
  recent("agent-a.fault");
  recent("agent-b.fault");
  t->scan(now, one, *handle);  // b finds the queue full and is offered again
  ASSERT_EQ(one.Len(), 1u);
  ASSERT_TRUE(one.TryRecv());
  // The directory has not changed since the last tick, yet b must be offered again; a kept listing
  // must not hide files still waiting for room. It is taken now, so its delay starts one second
  // after a's.
  t->scan(now + 1s, one, *handle);
  EXPECT_EQ(one.Len(), 1u);  // b
  ASSERT_TRUE(one.TryRecv());
  EXPECT_EQ(t->FaultsSeen.size(), 2u);

  later_change();
  recent("agent-c.fault");
  t->scan(now + 2s, one, *handle);
  EXPECT_EQ(one.Len(), 1u);  // c
  ASSERT_TRUE(one.TryRecv());
  t->scan(now + 3s, one, *handle);
  EXPECT_EQ(one.Len(), 0u);  // nothing offered twice

  later_change();
  fs::remove(dir.Path("agent-c.fault"));  // another agent took it
  t->scan(now + 4s, one, *handle);
  EXPECT_EQ(t->FaultsSeen.count("agent-c.fault"), 0u);

  // a is 6 s past its first sight and goes, while b is at 6 - 1 = 5 s and stays until the next
  // tick.
  t->scan(now + 6s, one, *handle);  // a: first seen at now
  EXPECT_FALSE(Exists("agent-a.fault"));
  EXPECT_TRUE(Exists("agent-b.fault"));
  t->scan(now + 7s, one, *handle);  // b: first seen at now + 1 s
  EXPECT_FALSE(Exists("agent-b.fault"));
  EXPECT_TRUE(t->FaultsSeen.empty());
  EXPECT_EQ(handle->Get(), checkin::kOK);
}

// ---- the loops ----

using FakeSub = testsupport::QueueSubscriber;

TEST_F(TrackerTest, WriterJudgesAgeByTheLastTick) {
  // The fake leaves the ticks on its queue, which the writer's loop then hands to its tick half.
  auto sub = std::make_shared<FakeSub>("faultTracker1");
  runtime::Chan<runtime::Time> ticks = sub->ch;
  runtime::Chan<Event> faults(0);
  runtime::Chan<runtime::Unit> ok(10);
  // The handle runs this callback while holding its lock, so it must neither wait nor report on
  // the same handle; hence `TrySend`.
  handle->Subscribe([ok](const std::string& s) {
    if (s == checkin::kOK) (void)ok.TrySend(runtime::Unit{});
  });
  runtime::OneShot ended;
  t->RecordFaultsOnWorker(sub, faults, handle, runtime::SharedWorker(),
                          [ended](std::exception_ptr) { ended.Raise(); });
  ASSERT_TRUE(ticks.Send(T0 + 200s));
  // Waiting for the check-in proves that the tick was taken before any event is sent. Otherwise
  // the old event could arrive while there is still no "now" and be written.
  ASSERT_TRUE(testsupport::RecvWithin(ok, "the check-in for the taken tick"));
  Event old = SampleEvent();  // 200 s before the tick
  old.UUID = "00000000000000000000000000000001";
  ASSERT_TRUE(faults.Send(old));
  Event recent = SampleEvent();
  // Started at T0 + 150 s, 50 s before the tick and within the 120 s limit. It keeps the sample
  // identifier, so the single file name expected below tells it from the old event.
  recent.Start += 150;
  ASSERT_TRUE(faults.Send(recent));
  faults.Close();  // what was sent is taken first
  ASSERT_TRUE(testsupport::RaisedWithin(ended, "the writer's end"));
  EXPECT_EQ(Names(dir.path()),
            std::vector<std::string>{"qx-docpulse-0123456789abcdef0123456789abcdef.fault"});
  EXPECT_EQ(handle->Get(), checkin::kOK);
}

TEST_F(TrackerTest, EitherLoopEndingEndsTheOther) {
  auto first = std::make_shared<FakeSub>("faultTracker1");
  auto second = std::make_shared<FakeSub>("faultTracker2");
  runtime::Chan<Event> to_send(0), got(5);
  t->Start(first, second, to_send, got, runtime::RealClock(), runtime::SharedWorker());
  ASSERT_TRUE(to_send.Send(SampleEvent()));
  // Put in place before the tick is sent, so the reader's scan finds it.
  Other("agent-d.fault", kGolden, 1s);
  ASSERT_TRUE(second->ch.Send(T0));  // the reader's tick
  to_send.Close();                   // the writer ends, and then the reader
  EXPECT_TRUE(testsupport::RaisedWithin(second->nuked, "faultTracker2's nuke"));
  EXPECT_TRUE(testsupport::RaisedWithin(first->nuked, "faultTracker1's nuke"));
  EXPECT_TRUE(testsupport::RaisedWithin(first->unsubscribed, "faultTracker1's unsubscription"));
  EXPECT_TRUE(testsupport::RaisedWithin(second->unsubscribed, "faultTracker2's unsubscription"));
  EXPECT_TRUE(Exists("qx-docpulse-0123456789abcdef0123456789abcdef.fault"));
  // One event, from agent-d: the file the writer made in the same directory carries our own name
  // and is not offered back.
  EXPECT_EQ(got.Len(), 1u);
}

// Both loops run on the shared worker: the tracker starts no task of its own.
TEST_F(TrackerTest, LoopsHoldNoTaskOfTheirOwn) {
  auto first = std::make_shared<FakeSub>("faultTracker1");
  auto second = std::make_shared<FakeSub>("faultTracker2");
  runtime::Chan<Event> to_send(0), got(5);
  t->Start(first, second, to_send, got, runtime::RealClock(), runtime::SharedWorker());
  ASSERT_TRUE(to_send.Send(SampleEvent()));  // the writer runs
  // Looks for tasks under the loops' names while both are running; the send above has shown that
  // the writer is at work.
  for (const auto& task : runtime::RunningTasks()) {
    EXPECT_NE(task.name, "recordFaults");
    EXPECT_NE(task.name, "detectFaults");
  }
  // Ends both loops and waits for each to unsubscribe, so neither is still at work when the
  // fixture is torn down.
  to_send.Close();
  EXPECT_TRUE(testsupport::RaisedWithin(first->unsubscribed, "faultTracker1's unsubscription"));
  EXPECT_TRUE(testsupport::RaisedWithin(second->unsubscribed, "faultTracker2's unsubscription"));
}

}  // namespace
}  // namespace qx::tracker
