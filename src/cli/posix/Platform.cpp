#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = false;

bool UtcTime(std::time_t now, std::tm& utc) { return gmtime_r(&now, &utc) != nullptr; }

void KeepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() gives the lowest free descriptor: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace kelvo::cli
