#pragma once
// The results file: one CSV record per attempt, appended and flushed as each
// ends, under a header written when the file is new. Several processes (the
// stations of a line) may share it: the header and each record are written
// under an advisory lock every kelvo takes, waited for within a bound that a
// stop ends.
#include <mutex>
#include <string>
#include <vector>

#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/StopRequest.h"

namespace kelvo {

// Fields as one CSV line (no line end): quoted where they hold a comma, a
// quote or a line end.
std::string CsvLine(const std::vector<std::string>& fields);

// One CSV line per attempt (a run, or the part of one that lost its port
// before it began again), appended and flushed as each ends.
class TResultsFile {
 public:
  // The stop request that ends a wait for the lock, and how long another
  // program's lock is waited for.
  void WatchStop(const TStopRequest* stop, uint32_t lockWaitMs = FileLockWaitMs) {
    FStop = stop;
    FLockWaitMs = lockWaitMs;
  }
  static constexpr const char* Header =
      "time,port,operation,file,file_crc32,protocol_version,result,exit,duration_ms,retries,reconnects,file_sha256,signed_by,"
      "gone_at,record_id,started,station,operator,lot,board,board_number,tool,board_values,values_wait_ms";
  // Opens (or creates) the file and writes the header when it is new;
  // false, with the system's reason, when either fails.
  bool Open(const std::string& path, std::string& reason);
  // The record written whole, or (when the disk takes only part of it) not at
  // all: the file is cut back to where it was. False when it was not written.
  bool Record(const std::vector<std::string>& fields);
  const std::string& Failure() const { return FailedWith; }
  // How the last wait for the lock ended.
  TFileLock::TOutcome LockOutcome() const { return FLockOutcome; }

 private:
  bool WriteWhole(const std::string& line);
  TFileOwner File;
  std::string Path, FailedWith;
  std::mutex Lock;
  const TStopRequest* FStop = nullptr;
  uint32_t FLockWaitMs = FileLockWaitMs;
  TFileLock::TOutcome FLockOutcome = TFileLock::loHeld;
};

}  // namespace kelvo
