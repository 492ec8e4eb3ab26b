#include "line/Json.h"

#include <cstdio>

#include "base/NativeText.h"


namespace kelvo::line {

namespace {

// The length of the UTF-8 sequence that starts text[i], or 0 when the bytes
// there are no well-formed UTF-8.
// The length a lead byte announces, or 0 for a byte that leads no sequence.
size_t LeadLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xC2 && c < 0xE0) return 2;
  return 0;
}

// Overlong forms, surrogates and code points past U+10FFFF, by their first two bytes.
bool Forbidden(unsigned char c, unsigned char d) {
  return (c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90);
}

size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const size_t n = LeadLength(at(i));
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return Forbidden(at(i), at(i + 1)) ? 0 : n;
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
    } else if (const size_t n = Utf8Length(text, i); n > 0 && !NativeTextIsAnsi) {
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

}  // namespace kelvo::line
