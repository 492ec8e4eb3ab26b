#pragma once
// Errors that travel up to an operation's error guard. Their message is the
// exact text the message log shows after "Error: [".
#include <stdexcept>
#include <string>

namespace kelvo {

class EKelvoError : public std::runtime_error {
 public:
  explicit EKelvoError(const std::string& message, std::string reason = std::string())
      : std::runtime_error(message), FReason(std::move(reason)) {}
  // The system's words for the cause (strerror), where there was one; the
  // log shows only the message, the command's diagnostics show both.
  const std::string& Reason() const { return FReason; }

 private:
  std::string FReason;
};

// A read beyond the data of a byte buffer.
class EStreamReadError : public EKelvoError {
 public:
  // reason: what about the data fell short, for the diagnostics.
  explicit EStreamReadError(std::string reason = std::string()) : EKelvoError("Stream read error", std::move(reason)) {}
};

// A file that cannot be opened for reading.
class EFOpenError : public EKelvoError {
 public:
  explicit EFOpenError(const std::string& path, std::string reason = std::string())
      : EKelvoError("Cannot open file " + path, std::move(reason)) {}
};

// A file that cannot be created or replaced.
class EFCreateError : public EKelvoError {
 public:
  explicit EFCreateError(const std::string& path, std::string reason = std::string())
      : EKelvoError("Cannot create file " + path, std::move(reason)) {}
};

}  // namespace kelvo
