#pragma once
// Text as this system keeps it (UTF-8 here, the ANSI code page on Windows)
// to UTF-16 and back, for the interfaces that take UTF-16 (a database
// server's driver): nothing of the text is lost on the way.
#include <string>

namespace kelvo {

// Whether this system's text is the ANSI code page (Windows), not UTF-8.
extern const bool NativeTextIsAnsi;

std::u16string NativeToUtf16(const std::string& text);
std::string Utf16ToNative(const std::u16string& text);

}  // namespace kelvo
