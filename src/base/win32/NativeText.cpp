/*
 * Converts between the ANSI code page and UTF-16 by asking each Win32 conversion for the length it
 * needs, then converting into a buffer of exactly that size.
 */
#include <windows.h>

#include "base/NativeText.h"

namespace kelvo {

const bool NativeTextIsAnsi = true;

std::u16string NativeToUtf16(const std::string& text) {
  if (text.empty()) return std::u16string();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), n);
  // wchar_t is 16 bits on Windows, so the code units copy over one to one.
  return std::u16string(wide.begin(), wide.end());
}

std::string Utf16ToNative(const std::u16string& text) {
  if (text.empty()) return std::string();
  const std::wstring wide(text.begin(), text.end());
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace kelvo
