/*
 * Provides POSIX start-up helpers. They reopen closed standard descriptors on /dev/null, compare
 * two paths by device and inode, and rewrite odbc: arguments in argv so that process listings no
 * longer show them in full.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstring>

#include "cli/Platform.h"
#include "records/RecordStore.h"

namespace kelvo::cli {

void KeepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only descriptors that are closed, reported as EBADF, are reopened. Any other fcntl result
    // leaves the descriptor alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() gives the lowest free descriptor: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool SameDevice(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void HideArgumentPasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t at = argument.find("odbc:");
    // Only arguments where odbc: starts the argument or follows '=', as in a --option=odbc:...
    // form, are rewritten.
    if (at == std::string::npos || (at != 0 && argument.compare(at - 1, 1, "=") != 0)) continue;
    std::string shown = argument.substr(0, at) + ShownTarget(argument.substr(at));
    if (shown == argument) continue;
    // The rewrite must fit in the argument's own bytes, so a longer shown text falls back to
    // "odbc:***".
    if (shown.size() > argument.size()) shown = argument.substr(0, at) + "odbc:***";
    // The rest of the argument's bytes become NULs: ps shows what is left.
    std::strncpy(argv[i], shown.c_str(), argument.size());
  }
}

}  // namespace kelvo::cli
