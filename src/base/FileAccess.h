#pragma once
// The two ways the tool touches files; each platform keeps its own rules for
// sharing a file with other programs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/StopRequest.h"

namespace kelvo {

// The folder part of a path ("" when it has none), by the platform's
// separators ("C:name" lies in "C:" on Windows).
std::string FolderOf(const std::string& path);
// The file name in the folder where path lies ("/a/sheet.bmp" and
// "fonts.hex" give "/a/fonts.hex"; a path without a folder gives name).
std::string BesideFile(const std::string& path, const std::string& name);

// For reading, while others may still read (and write) the file. Null on
// failure, with the system's words in reason: only a regular file is opened
// (a pipe or a device could block the reader for ever, or never end).
std::FILE* OpenFileForSharedRead(const std::string& path, std::string* reason = nullptr);
// Whether a file is there: absent only when the system says so; a name that
// is there but cannot be looked at (no permission, a link that loops) is
// there, its reason given.
enum TFilePresence : uint8_t { fpAbsent, fpPresent, fpUnreadable };
TFilePresence FilePresence(const std::string& path, std::string& reason);
// A file's identity on its system: its device and inode (on Windows its
// volume's serial number and its file index), the same under every name of
// the file, another for a file made anew under the name. false when the name
// names no file that can be looked at.
struct TFileIdentity {
  uint64_t Device = 0, File = 0;
  bool operator==(const TFileIdentity& other) const { return Device == other.Device && File == other.File; }
  bool operator!=(const TFileIdentity& other) const { return !(*this == other); }
};
bool FileIdentityOf(const std::string& path, TFileIdentity& identity);
// What a refusal of a file that is no regular file says.
constexpr const char* NotARegularFile = "it is not a regular file";

// Writes size bytes as the file path, whole or not at all: into a temporary
// file beside it, moved over it once complete. False when the file cannot be
// replaced (another program holds it, the folder is read-only, the disk is
// full); the old file is then exactly as it was and no temporary file is
// left. A path that names no regular file (a device, a pipe) is written as it
// is, since there is nothing there to replace.
// reason, when given, receives the system's words for a failure.
bool ReplaceFileWhole(const std::string& path, const uint8_t* data, size_t size, std::string* reason = nullptr);

// How long a lock held by another program is waited for before the writer
// gives up, and how often a stop request is looked at meanwhile.
constexpr uint32_t FileLockWaitMs = 10000;
constexpr uint32_t FileLockSliceMs = 50;

// An advisory lock on a whole open file, shared by every process that takes
// it on the same file (flock on POSIX, LockFileEx on Windows): held from
// construction, given up by the destructor. Another program that holds it
// is waited for in slices that look at stop, for at most waitMs.
class TFileLock {
 public:
  enum TOutcome : uint8_t { loHeld, loTimedOut, loStopped, loFailed };
  explicit TFileLock(std::FILE* file, const TStopRequest* stop = nullptr, uint32_t waitMs = FileLockWaitMs);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Held() const { return FOutcome == loHeld; }
  TOutcome Outcome() const { return FOutcome; }
  // Why it is not held, in words for a diagnostic ("" when it is).
  std::string Why() const;

 private:
  // The platform's attempt without waiting: 1 taken, 0 held by another, -1 failed.
  int TryLock();
  void Unlock();
  std::FILE* File;
  TOutcome FOutcome = loFailed;
  std::string FFailure;
};

}  // namespace kelvo
