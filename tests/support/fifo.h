// A FIFO planted where a file is expected, for tests of code that must refuse it at once rather
// than wait on it.
//
//   testsupport::Fifo fifo(dir.Path("creds.json"));
//   auto got = testsupport::CallPastFifo(fifo, [&] { return Read(fifo.path()); }, "the read");
//
// Code that waits on the FIFO makes the call fail the test instead of hanging it: after a
// generous bound the FIFO is released (a writer comes and goes, so that an open waiting for
// one returns and its read sees the end of the file), and the call's result is returned.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qx::testsupport {

class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
  }
  ~Fifo() { (void)::unlink(path_.c_str()); }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }

  // Opens the writing end without waiting and closes it again. The open succeeds only while
  // someone has the FIFO open for reading (or waits in an open to read it).
  bool Release() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  std::string path_;
};

// fn() run on a task of its own. When it gives no result within `limit`, a failure naming
// `what` is recorded and the FIFO is released until the call returns.
template <class Fn>
auto CallPastFifo(const Fifo& fifo, Fn fn, std::string_view what,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using R = decltype(fn());
  runtime::Chan<std::shared_ptr<R>> done(1);
  runtime::Go("fifo-call",
              [fn = std::move(fn), done]() mutable { done.Send(std::make_shared<R>(fn())); });
  std::optional<std::shared_ptr<R>> got;
  if (runtime::Select().Recv(done, &got).WaitFor(limit, runtime::RealClock()) ==
      runtime::kSelectTimeout) {
    ADD_FAILURE() << what << " waited on the FIFO " << fifo.path();
    // Each open of the FIFO that waits is let go; the call may open it more than once.
    while (runtime::Select()
               .Recv(done, &got)
               .WaitFor(std::chrono::milliseconds(50), runtime::RealClock()) ==
           runtime::kSelectTimeout) {
      (void)fifo.Release();
    }
  }
  return std::move(**got);
}

}  // namespace qx::testsupport
