// Header fields under canonical names, and the checks that keep a caller's text from reaching the
// peer as a line of its own.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "xnet/transport.h"
#include "xnet/transport_internal.h"

namespace qx::xnet {

using runtime::Error;

namespace {

bool ValidHeaderFieldByte(unsigned char c) {
  // RFC 7230 token characters.
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!ValidHeaderFieldByte(c)) return false;
  }
  return true;
}

// A control byte other than the tab that a field value may hold (CR and LF among them).
bool HasControlByte(std::string_view s, bool allow_tab) {
  for (unsigned char c : s) {
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

runtime::Status CheckMethod(std::string_view method) {
  if (!IsToken(method)) return Error("net/http: invalid method " + gofmt::Quote(method));
  return runtime::OkStatus();
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!ValidHeaderFieldByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? gofmt::UpperAscii(c) : gofmt::LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(entries_, [&](const auto& kv) { return kv.first == key; });
}

std::string Header::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& kv : entries_) {
    if (kv.first == key) return true;
  }
  return false;
}

namespace internal {

runtime::Status CheckRequestText(const Request& req) {
  QX_RETURN_IF_ERROR(CheckMethod(req.method));
  if (HasControlByte(req.url, false)) {
    return Error("parse " + gofmt::Quote(config::RedactURI(req.url)) +
                 ": net/url: invalid control character in URL");
  }
  return runtime::OkStatus();
}

runtime::Status CheckHeaders(const Header& header) {
  for (const auto& [k, v] : header.entries()) {
    if (!IsToken(k)) return Error("net/http: invalid header field name " + gofmt::Quote(k));
    if (HasControlByte(v, true)) {
      return Error("net/http: invalid header field value for " + gofmt::Quote(k));
    }
  }
  return runtime::OkStatus();
}

}  // namespace internal

}  // namespace qx::xnet
