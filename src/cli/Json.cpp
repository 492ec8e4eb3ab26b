/*
 * Builds JSON text. JsonString quotes a string, and TJsonLine gathers key and value pairs into one
 * object's body, each value already in JSON form.
 */
#include "cli/Json.h"

#include <cstdio>

#include "cli/Platform.h"

namespace kelvo::cli {

namespace {

// The length of the UTF-8 sequence that starts text[i], or 0 when the bytes
// there are no well-formed UTF-8.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  // The lead byte picks the length: C2 to DF gives two, E0 to EF three, F0 to F4 four, while 80 to
  // C1 and F5 upward give 0. For the euro sign E2 82 AC, n is 3 and both follow bytes pass the
  // 10xxxxxx test.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  const unsigned char d = at(i + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
    return 0;  // overlong forms, surrogates, past U+10FFFF
  return n;
}

void Escaped(std::string& out, unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
  out += escaped;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      Escaped(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = Utf8Length(text, i); n > 0 && !TextIsAnsi) {
      out.append(text, i, n);
      i += n;
    } else {
      Escaped(out, c);
      ++i;
    }
  }
  return out + "\"";
}

TJsonLine& TJsonLine::Raw(const char* key, const std::string& value) {
  // A Body longer than one character already holds a pair, so a comma goes before the next. The
  // key is written as given, without escaping.
  if (Body.size() > 1) Body += ',';
  Body += '"';
  Body += key;
  Body += "\":";
  Body += value;
  return *this;
}

TJsonLine& TJsonLine::Text(const char* key, const std::string& value) { return Raw(key, JsonString(value)); }
TJsonLine& TJsonLine::Number(const char* key, uint64_t value) { return Raw(key, std::to_string(value)); }
TJsonLine& TJsonLine::Signed(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }

}  // namespace kelvo::cli
