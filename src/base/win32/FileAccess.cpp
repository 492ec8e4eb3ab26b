/*
 * Windows versions of the path, file identity, presence, shared-read, whole-file replacement and
 * locking helpers, with paths split at a backslash, a slash or a drive colon. A file is replaced
 * by writing a uniquely named temporary beside it, flushing it and moving it over the target.
 * Failures travel back through the thread's last error: Replace leaves it at the cause, and
 * ReplaceFileWhole turns it into text. Locks cover the whole file through the FILE's underlying
 * handle.
 */
#include "base/FileAccess.h"

#include "base/SystemError.h"
#include "base/win32/Handle.h"

#include <windows.h>

#include <io.h>
#include <share.h>

#include <atomic>
#include <string>

namespace kelvo {

namespace {


bool WriteAll(HANDLE handle, const uint8_t* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a DWORD count, so a large buffer goes out in pieces of at most 1 GiB; a
    // zero-byte write counts as a failure so that the loop cannot spin.
    const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, piece, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

static bool Replace(const std::string& path, const uint8_t* data, size_t size);

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  if (cut == std::string::npos) return std::string();
  if (path[cut] == ':') return path.substr(0, cut + 1);  // "C:name" lies in "C:"
  // A separator at position 0 keeps the root: "\\name" gives "\\", while "\\a\\b" gives "\\a".
  return path.substr(0, cut == 0 ? 1 : cut);
}

std::string BesideFile(const std::string& path, const std::string& name) {
  const size_t cut = path.find_last_of("\\/:");
  // For "C:\\x\\old.bin" and "new" the result is "C:\\x\\new"; a path with no separator gives just
  // the name.
  return (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + name;
}

bool FileIdentityOf(const std::string& path, TFileIdentity& identity) {
  // Opened for nothing but its attributes, sharing everything: another
  // program's use of the file is never disturbed.
  const HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  if (!known) return false;
  identity.Device = information.dwVolumeSerialNumber;
  // The volume serial number and the 64-bit file index together identify one file, so two paths
  // that lead to it give equal identities.
  identity.File = static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  return true;
}

TFilePresence FilePresence(const std::string& path, std::string& reason) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return fpPresent;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    // A link that leads nowhere (or to itself) is still an entry of its folder.
    WIN32_FIND_DATAA entry;
    const HANDLE found = FindFirstFileA(path.c_str(), &entry);
    if (found == INVALID_HANDLE_VALUE) return fpAbsent;
    FindClose(found);
    reason = "it cannot be looked at";
    return fpUnreadable;
  }
  reason = Win32ErrorText(error);
  return fpUnreadable;
}

std::FILE* OpenFileForSharedRead(const std::string& path, std::string* reason) {
  // _SH_DENYNO lets other programs keep reading and writing the file while it is open here.
  std::FILE* file = ::_fsopen(path.c_str(), "rb", _SH_DENYNO);
  if (!file) {
    if (reason) *reason = ErrnoText(errno);
    return nullptr;
  }
  // A device (CON, NUL, a COM port) or a pipe is no file to read whole.
  if (GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)))) != FILE_TYPE_DISK) {
    std::fclose(file);
    if (reason) *reason = NotARegularFile;
    errno = EINVAL;
    return nullptr;
  }
  return file;
}

bool ReplaceFileWhole(const std::string& path, const uint8_t* data, size_t size, std::string* reason) {
  SetLastError(0);
  const bool ok = Replace(path, data, size);
  const DWORD error = GetLastError();
  if (!ok && reason && error) *reason = Win32ErrorText(error);
  return ok;
}

// Leaves the last error at the cause of a failure.
static bool Replace(const std::string& path, const uint8_t* data, size_t size) {
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  // Up to 100 names are tried; only a name that is taken already moves on to the next counter
  // value, and any other error ends the attempt.
  for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = path + ".kelvo-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".tmp";
    // Share mode 0 keeps every other opener out of the temporary while it is being written.
    created = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (created == INVALID_HANDLE_VALUE) return false;
  THandle file(created);
  bool ok = WriteAll(file.Get(), data, size) && FlushFileBuffers(file.Get());
  // The handle is closed before the move in every case, and a close that fails makes the
  // replacement fail.
  ok = file.Close() && ok;
  // A target that another program has open (without sharing its deletion)
  // is not replaced: the move fails and the old file stays as it was.
  ok = ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    const DWORD error = GetLastError();
    // The temporary is removed, and the first error is kept for ReplaceFileWhole.
    DeleteFileA(temporary.c_str());
    SetLastError(error);
  }
  return ok;
}

namespace {
HANDLE HandleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))); }
}  // namespace

int TFileLock::TryLock() {
  OVERLAPPED whole{};
  // MAXDWORD in both halves locks the largest range from offset 0; failing at once means a held
  // lock yields 0 instead of a wait.
  if (::LockFileEx(HandleOf(File), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return 1;
  const DWORD error = GetLastError();
  // Both codes mean someone else holds the lock, so the result is 0; any other error gives -1 with
  // FFailure set.
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return 0;
  FFailure = Win32ErrorText(error);
  return -1;
}

void TFileLock::Unlock() {
  OVERLAPPED whole{};
  ::UnlockFileEx(HandleOf(File), 0, MAXDWORD, MAXDWORD, &whole);
}

}  // namespace kelvo
