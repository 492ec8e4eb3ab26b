#include "records/ResultsFile.h"

#include <cerrno>
#include <filesystem>

#include "base/SystemError.h"

namespace kelvo {

namespace {

std::string Quoted(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  // (A comma between fields, also after empty ones at the start.)
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + Quoted(fields[i]);
  return line;
}

bool TResultsFile::Open(const std::string& path, std::string& reason) {
  Path = path;
  File.reset(std::fopen(path.c_str(), "ab"));
  if (!File) {
    reason = ErrnoText(errno);
    return false;
  }
  // Unbuffered: a record goes out in one write, never in pieces another
  // process's record could come between.
  std::setvbuf(File.get(), nullptr, _IONBF, 0);
  // Other processes may share the file (stations of one line): whether it is
  // new, and its header, under the lock they take too. New is empty: a stream
  // in append mode tells position 0 before its first write on some systems,
  // whatever the file holds, so its size decides.
  std::error_code error;
  // A file that has its header needs no lock to be opened.
  if (const auto size = std::filesystem::file_size(path, error); !error && size > 0) return true;
  const TFileLock shared(File.get(), FStop, FLockWaitMs);
  FLockOutcome = shared.Outcome();
  if (!shared.Held()) {
    reason = shared.Why();
    return false;
  }
  const auto size = std::filesystem::file_size(path, error);
  if ((error || size == 0) && !WriteWhole(std::string(Header) + "\n")) {
    reason = FailedWith;
    return false;
  }
  return true;
}

bool TResultsFile::Record(const std::vector<std::string>& fields) {
  const std::string line = CsvLine(fields);
  std::lock_guard<std::mutex> lock(Lock);
  const TFileLock shared(File.get(), FStop, FLockWaitMs);
  FLockOutcome = shared.Outcome();
  if (!shared.Held()) {
    FailedWith = shared.Why();
    return false;
  }
  return WriteWhole(line + "\n");
}

bool TResultsFile::WriteWhole(const std::string& line) {
  std::error_code error;
  const auto before = std::filesystem::file_size(Path, error);
  if (std::fwrite(line.data(), 1, line.size(), File.get()) == line.size() && std::fflush(File.get()) == 0) return true;
  FailedWith = ErrnoText(errno);
  // Half a record would have the next one glued onto it: cut it away.
  std::clearerr(File.get());
  if (!error) std::filesystem::resize_file(Path, before, error);
  return false;
}

}  // namespace kelvo
