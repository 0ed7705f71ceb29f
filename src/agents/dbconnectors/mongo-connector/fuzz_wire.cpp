// libFuzzer target: bytes into the reply check, whole and through the framer in pieces of the
// size the first byte gives (awaiting a reply to the request the first message answers). A message
// that is exactly the input gets the same verdict both ways. The seed corpus holds good replies and
// the lying ones that crash a bare libmongoc.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agents/dbconnectors/mongo-connector/wire.h"

using namespace qx::mongoconnector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 64 + 1;
  const size_t n = size - 1;
  // A buffer of the message's own size, so that a read past it is seen.
  auto msg = std::make_unique<uint8_t[]>(n);
  for (size_t i = 0; i < n; ++i) msg[i] = data[1 + i];
  const auto whole = wire::CheckReply(msg.get(), n);
  wire::ReplyFramer framer;
  // The request the first message answers awaits it, so that its verdict is the layout's.
  if (n >= 16) {
    const auto at = [&](size_t i) {
      return static_cast<int32_t>(static_cast<uint32_t>(msg[i]) | uint32_t{msg[i + 1]} << 8 |
                                  uint32_t{msg[i + 2]} << 16 | uint32_t{msg[i + 3]} << 24);
    };
    framer.Await(at(8), at(12) == wire::kOpReply ? 2004 : wire::kOpMsg);
  }
  std::optional<std::string> framed;
  for (size_t at = 0; at < n && !framed; at += piece) {
    framed = framer.Feed(msg.get() + at, n - at < piece ? n - at : piece);
  }
  const bool one_message = n >= 4 && (static_cast<size_t>(msg[0]) | size_t{msg[1]} << 8 |
                                      size_t{msg[2]} << 16 | size_t{msg[3]} << 24) == n;
  if (one_message && whole.has_value() != framed.has_value()) {
    std::fprintf(stderr, "whole: %s, framed: %s\n", whole.value_or("passes").c_str(),
                 framed.value_or("passes").c_str());
    std::abort();
  }
  return 0;
}
