#include <cstdio>

#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/SettingsFile.h"

namespace kelvo {

namespace {

// The line of text from start to end without the spaces around it, or ""
// for a comment.
std::string Setting(const char* text, size_t start, size_t end) {
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  if (start == end || text[start] == '#') return std::string();
  return std::string(text + start, end - start);
}

}  // namespace

std::string SettingLine(const std::string& path, std::string& reason) {
  reason.clear();
  if (FilePresence(path, reason) == fpAbsent) return std::string();
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) return std::string();
  // A setting is a line: nothing past a few KiB is read.
  char text[4096];
  const size_t got = std::fread(text, 1, sizeof text, file.get());
  for (size_t start = 0; start < got;) {
    size_t end = start;
    while (end < got && text[end] != '\n') ++end;
    const std::string line = Setting(text, start, end);
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::string();
}

}  // namespace kelvo
