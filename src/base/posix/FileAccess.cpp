#include "base/FileAccess.h"

#include "base/SystemError.h"
#include "base/posix/Descriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelvo {

namespace {


bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return std::string();
  return path.substr(0, cut == 0 ? 1 : cut);
}

std::string BesideFile(const std::string& path, const std::string& name) {
  const size_t cut = path.find_last_of('/');
  return (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + name;
}

bool FileIdentityOf(const std::string& path, TFileIdentity& identity) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  identity.Device = static_cast<uint64_t>(status.st_dev);
  identity.File = static_cast<uint64_t>(status.st_ino);
  return true;
}

TFilePresence FilePresence(const std::string& path, std::string& reason) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return fpPresent;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) {
    // A dangling link is a name that is there: not the same as none.
    if (::lstat(path.c_str(), &status) != 0) return fpAbsent;
  }
  reason = ErrnoText(error);
  return fpUnreadable;
}

std::FILE* OpenFileForSharedRead(const std::string& path, std::string* reason) {
  // Not blocking: a named pipe nobody writes would hold the open itself.
  TDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &status) != 0) {
    if (reason) *reason = ErrnoText(errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    if (reason) *reason = S_ISDIR(status.st_mode) ? "it is a folder" : NotARegularFile;
    errno = EINVAL;
    return nullptr;
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd.Get(), "rb");
  if (!file) {
    if (reason) *reason = ErrnoText(errno);
    return nullptr;
  }
  fd.Release();
  return file;
}

namespace {
bool Replace(const std::string& path, const uint8_t* data, size_t size);
}  // namespace

bool ReplaceFileWhole(const std::string& path, const uint8_t* data, size_t size, std::string* reason) {
  errno = 0;
  const bool ok = Replace(path, data, size);
  const int error = errno;
  if (!ok && reason) *reason = error == EWOULDBLOCK ? "another program holds it" : error ? ErrnoText(error) : "";
  return ok;
}

namespace {
// A new file beside path with a name of its own, open for writing; -1 (errno
// set) when none can be made.
int CreateBeside(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + ".kelvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created >= 0 || errno != EEXIST) return created;
  }
  return -1;
}

// Leaves errno at the cause of a failure.
bool Replace(const std::string& path, const uint8_t* data, size_t size) {
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    TDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.Get() >= 0 && WriteAll(fd.Get(), data, size) && fd.Close();
  }
  // Another program that locks the file keeps it, as Windows keeps a file
  // that is open elsewhere. The lock is held until the new file is in place.
  TDescriptor held(exists ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (held.Get() >= 0 && ::flock(held.Get(), LOCK_EX | LOCK_NB) != 0) return false;

  std::string temporary;
  const int created = CreateBeside(path, temporary);
  if (created < 0) return false;
  TDescriptor fd(created);
  // The replacement keeps the old file's permissions.
  bool ok = (!exists || ::fchmod(fd.Get(), old.st_mode & 07777) == 0) && WriteAll(fd.Get(), data, size) &&
            ::fsync(fd.Get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
  }
  return ok;
}
}  // namespace

int TFileLock::TryLock() {
  int result;
  do result = ::flock(::fileno(File), LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result == 0) return 1;
  if (errno == EWOULDBLOCK) return 0;
  FFailure = ErrnoText(errno);
  return -1;
}

void TFileLock::Unlock() { ::flock(::fileno(File), LOCK_UN); }

}  // namespace kelvo
