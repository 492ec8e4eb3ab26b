#include "base/NativeText.h"

#include <cstdint>

namespace kelvo {

const bool NativeTextIsAnsi = false;

namespace {

// How long the UTF-8 sequence a byte begins is; 0 for none.
size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  return (c >> 3) == 30 ? 4 : 0;
}

// The code point of the UTF-8 sequence at text[i], and its length; 0 for a
// byte that begins no whole sequence.
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t& point) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t n = SequenceLength(c);
  if (n == 0 || i + n > text.size()) return 0;
  point = n == 1 ? c : c & (0xFFu >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto more = static_cast<unsigned char>(text[i + k]);
    if ((more & 0xC0) != 0x80) return 0;
    point = (point << 6) | (more & 0x3F);
  }
  return n;
}

}  // namespace

// A byte that is no UTF-8 stands for itself, as Latin-1 would have it.
std::u16string NativeToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t point = 0;
    const size_t n = DecodeUtf8(text, i, point);
    if (n == 0) {
      out += static_cast<char16_t>(static_cast<unsigned char>(text[i++]));
      continue;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (point >> 10));
      out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
      out += static_cast<char16_t>(point);
    }
    i += n;
  }
  return out;
}

std::string Utf16ToNative(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t point = text[i];
    if (point >= 0xD800 && point < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return out;
}

}  // namespace kelvo
