/*
 * Fills a string with n bytes from the kernel's random source and maps them in place to symbols.
 */
#include "agents/metricagent/password/password.h"

#include <sys/random.h>

#include <cerrno>

#include "core/runtime/fileopen.h"

namespace qx::password {

runtime::Result<std::string> Generate(size_t n) {
  static_assert(kAlphabet.size() == 64);
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return runtime::Error("read random bytes: " + runtime::ErrnoString(errno));
    }
    got += static_cast<size_t>(r);
  }
  // 256 is a multiple of 64, so each symbol comes from four byte values and the mask adds no bias.
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) & 0x3f];
  return bytes;
}

}  // namespace qx::password
