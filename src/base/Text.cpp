/*
 * Parses unsigned decimal or 0x-prefixed hexadecimal numbers with overflow checks, and formats
 * printf-style text into a std::string by measuring the length first and then printing into a
 * buffer of that size.
 */
#include "base/Text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kelvo {

namespace {
// A digit's value in base (10 or 16), or -1.
int DigitOf(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseNumber(const std::string& text, uint64_t& value) {
  // The prefix must be followed by something: "0x" alone has size 2, so it is read as decimal and
  // fails on the 'x'.
  const int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
  const std::string digits = base == 16 ? text.substr(2) : text;
  // Sixteen hexadecimal digits fill 64 bits, as twenty decimal ones can; an
  // overflow is caught as it comes.
  if (digits.empty() || digits.size() > (base == 16 ? 16u : 20u)) return false;
  value = 0;
  for (const char c : digits) {
    const int digit = DigitOf(c, base);
    // The bound is checked before multiplying: with value 1844674407370955161, digit 5 passes and
    // gives UINT64_MAX, but digit 6 fails because the bound drops to 1844674407370955160.
    if (digit < 0 || value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args, so the copy is what feeds the second call.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    std::vector<char> chars(static_cast<size_t>(length) + 1);
    std::vsnprintf(chars.data(), chars.size(), format, again);
    text.assign(chars.data(), static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

}  // namespace kelvo
