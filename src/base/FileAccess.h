#pragma once
// The two ways the tool touches files; each platform keeps its own rules for
// sharing a file with other programs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvo {

// The folder part of a path ("" when it has none), by the platform's
// separators ("C:name" lies in "C:" on Windows).
std::string FolderOf(const std::string& path);
// The file name in the folder where path lies ("/a/sheet.bmp" and
// "fonts.hex" give "/a/fonts.hex"; a path without a folder gives name).
std::string BesideFile(const std::string& path, const std::string& name);

// For reading, while others may still read (and write) the file. Null on failure.
std::FILE* OpenFileForSharedRead(const std::string& path);

// Writes size bytes as the file path, whole or not at all: into a temporary
// file beside it, moved over it once complete. False when the file cannot be
// replaced (another program holds it, the folder is read-only, the disk is
// full); the old file is then exactly as it was and no temporary file is
// left. A path that names no regular file (a device, a pipe) is written as it
// is, since there is nothing there to replace.
// reason, when given, receives the system's words for a failure.
bool ReplaceFileWhole(const std::string& path, const uint8_t* data, size_t size, std::string* reason = nullptr);

// An advisory lock on a whole open file, shared by every process that takes
// it on the same file (flock on POSIX, LockFileEx on Windows): held from
// construction, waited for, given up by the destructor. Held() is false when
// the system refused it.
class TFileLock {
 public:
  explicit TFileLock(std::FILE* file);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  std::FILE* File;
  bool FHeld;
};

}  // namespace kelvo
