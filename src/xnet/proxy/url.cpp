/*
 * Parses the text of a proxy URL into scheme, user, password and host, and prints a URL with its
 * password masked. ParseURL works from the outside in: it cuts the fragment, takes the scheme,
 * cuts the query and path, then splits the authority at its last '@'. Port and userinfo are
 * checked in their raw form before Unescape decodes them, so an encoded separator cannot move a
 * boundary.
 */
#include <cctype>

#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "xnet/proxy/proxy.h"

namespace qx::proxy {

using runtime::Error;
using runtime::Result;

namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Returns -1 for a character that is no hex digit; Unescape tests for that before it combines two
// digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs on text that is still encoded, which is why '%' is accepted; whether the escapes are well
// formed is left to Unescape.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Expects the colon as part of the text. Both "" and ":" pass, and the number's range is not
// looked at here.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HostCharOK(char c) {
  // Bytes from 0x80 up pass, so a host may hold unencoded UTF-8.
  if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Percent-decoding; `host` also rejects characters a host may not hold.
Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "%4" the index i + 2 is already past the end. The short-circuit
      // keeps s[i + 1] and s[i + 2] from being read then.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        return Error("invalid URL escape " + gofmt::Quote(s.substr(i, 3)));
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is appended directly, so HostCharOK
      // sees raw characters only.
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && !HostCharOK(c)) {
      return Error("invalid character " + gofmt::Quote(std::string_view(&s[i], 1)) +
                   " in host name");
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string URL::Redacted() const {
  std::string s = scheme + "://";
  if (has_user) {
    s += user;
    // A fixed mask, so the output does not tell the password's length.
    if (has_password) s += ":xxxxx";
    s += "@";
  }
  return s + host;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Error("parse " + gofmt::Quote(config::RedactURI(text)) + ": " + why);
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = text.substr(0, text.find('#'));
  URL u;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = gofmt::ToLower(rest.substr(0, i));
      // `rest` is changed while the loop indexes it, so the loop has to end right after.
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 1) != "/") {
    if (u.scheme.empty()) {
      // "1host:80" ends up here: a scheme cannot start with a digit, and the colon stands before
      // any slash.
      size_t colon = rest.find(':'), slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    return u;  // opaque or a bare path: no host
  }
  if (rest.substr(0, 2) != "//") return u;
  std::string_view auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  // The last '@' counts, so an unencoded one may stand in the userinfo: "a@b@h" has the host "h".
  size_t at = auth.rfind('@');
  std::string_view host = at == std::string_view::npos ? auth : auth.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    // The colons inside brackets belong to an IPv6 address; a port can only follow the closing
    // bracket.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return fail("invalid port " + gofmt::Quote(colon_port) + " after host");
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
      return fail("invalid port " + gofmt::Quote(host.substr(colon)) + " after host");
    }
  }
  auto h = Unescape(host, true);
  if (!h.ok()) return fail(h.error().message());
  // The host keeps its port, as in "h:1080"; FromURL splits it later.
  u.host = *h;
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    if (!ValidUserinfo(info)) return fail("net/url: invalid userinfo");
    // The first colon separates: "u:p:q" is user "u" with password "p:q". "u:" sets has_password
    // with an empty password, unlike "u".
    size_t colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), false);
    if (!user.ok()) return fail(user.error().message());
    u.user = *user;
    u.has_user = true;
    if (colon != std::string_view::npos) {
      auto pw = Unescape(info.substr(colon + 1), false);
      if (!pw.ok()) return fail(pw.error().message());
      u.password = *pw;
      u.has_password = true;
    }
  }
  return u;
}

}  // namespace qx::proxy
