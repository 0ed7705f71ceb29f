// Byte classes of the SQL text digester: fixed 256-entry tables, one lookup per byte.
#pragma once

#include <array>
#include <cstdint>

namespace qx::digest::chars {

// One bit per class, so a byte can belong to several classes and one mask can ask for several at
// once. The eleven bits need the 16-bit type.
enum : uint16_t {
  kSpace = 1 << 0,
  kDigit = 1 << 1,
  kHexDigit = 1 << 2,
  kHexLetter = 1 << 3,
  kUpper = 1 << 4,
  kLower = 1 << 5,
  kWord = 1 << 6,  // alnum and "_"
  kSign = 1 << 7,
  kListEnd = 1 << 8,
  kNameCopy = 1 << 9,    // copied (lowered) into a name with no further look: A-Z, g-z, "_", "$"
  kValueMark = 1 << 10,  // looked for inside a VALUES list's groups: quotes, parentheses, ",", "/"
};

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  // NUL and the control bytes below 0x20 count as spaces too; 0x7F does not.
  for (int c = 0; c <= 0x20; ++c) t[c] |= kSpace;
  t[0xA0] |= kSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHexDigit | kWord | kListEnd;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kUpper | kWord | kListEnd;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kLower | kWord | kListEnd;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHexDigit | kHexLetter;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHexDigit | kHexLetter;
  t['_'] |= kWord | kListEnd;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameCopy;
  // Starts at 'g': a-f and the digits get no kNameCopy bit, though A-F have it.
  for (int c = 'g'; c <= 'z'; ++c) t[c] |= kNameCopy;
  t['_'] |= kNameCopy;
  t['$'] |= kNameCopy;
  t['+'] |= kSign;
  t['-'] |= kSign;
  // '+' and '-' hold this bit beside kSign; letters, digits and '_' got it above.
  for (char c : {'#', '%', '*', '+', '-', '/', ';', '<', '=', '>', '"', '`'}) {
    t[static_cast<unsigned char>(c)] |= kListEnd;
  }
  for (char c : {'"', '\'', '(', ')', ',', '/'}) t[static_cast<unsigned char>(c)] |= kValueMark;
  return t;
}

inline constexpr std::array<uint16_t, 256> kTable = MakeTable();

// Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
inline uint16_t Class(char c) { return kTable[static_cast<unsigned char>(c)]; }
// True if the byte is in at least one class of `cls`; IsAlpha and IsAlnum rely on this.
inline bool Is(char c, uint16_t cls) { return (Class(c) & cls) != 0; }
inline bool IsSpace(char c) { return Is(c, kSpace); }
inline bool IsDigit(char c) { return Is(c, kDigit); }
inline bool IsHexDigit(char c) { return Is(c, kHexDigit); }
inline bool IsHexLetter(char c) { return Is(c, kHexLetter); }
inline bool IsUpper(char c) { return Is(c, kUpper); }
inline bool IsLower(char c) { return Is(c, kLower); }
inline bool IsAlpha(char c) { return Is(c, kUpper | kLower); }
inline bool IsAlnum(char c) { return Is(c, kDigit | kUpper | kLower); }
inline bool IsWord(char c) { return Is(c, kWord); }
inline bool IsSign(char c) { return Is(c, kSign); }
inline bool IsListEnd(char c) { return Is(c, kListEnd); }
// Changes A-Z alone, 'A' (65) to 'a' (97); bytes from 0x80 up pass through.
inline char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace qx::digest::chars
