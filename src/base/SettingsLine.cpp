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

std::vector<std::string> SettingLines(const std::string& path, std::string& reason) {
  reason.clear();
  std::vector<std::string> lines;
  if (FilePresence(path, reason) == fpAbsent) return lines;
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) return lines;
  // A setting is a few lines: a file past 4 KiB is none.
  constexpr size_t Largest = 4096;
  char text[Largest + 1];
  const size_t got = std::fread(text, 1, sizeof text, file.get());
  if (got > Largest) {
    reason = "it is over 4 KiB, which no setting is";
    return lines;
  }
  for (size_t start = 0; start < got;) {
    size_t end = start;
    while (end < got && text[end] != '\n') ++end;
    std::string line = Setting(text, start, end);
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace kelvo
