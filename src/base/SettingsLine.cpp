#include <cstdio>

#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/SettingsFile.h"

namespace kelvo {

std::string SettingLine(const std::string& path, std::string& reason) {
  reason.clear();
  if (FilePresence(path, reason) == fpAbsent) return std::string();
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) return std::string();
  // A setting is a line: nothing past a few KiB is read.
  char text[4096];
  const size_t got = std::fread(text, 1, sizeof text, file.get());
  size_t start = 0;
  while (start < got) {
    size_t end = start;
    while (end < got && text[end] != '\n') ++end;
    size_t first = start, last = end;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r')) --last;
    if (first < last && text[first] != '#') return std::string(text + first, last - first);
    start = end + 1;
  }
  return std::string();
}

}  // namespace kelvo
