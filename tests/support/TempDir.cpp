/*
 * Gives each test a fresh folder under the system's temp directory, removed with all its contents
 * on destruction, plus whole-file byte reading and writing, line splitting and a scoped change of
 * working folder.
 */
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kelvo::test {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  static std::atomic<unsigned> counter{0};
  // Clock ticks plus a process-wide counter, so two folders made in the same tick still get
  // different names.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path path = fs::temp_directory_path() /
                        ("kelvo-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(path);
  FPath = path.string();
}

TTempDir::~TTempDir() {
  // The error_code overloads keep both destructors from throwing.
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
}

std::string TTempDir::File(const std::string& name) const { return (fs::path(FPath) / name).string(); }

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Both a failed open and a failed write leave the stream failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n' but keeps any '\r'; a last line without an end still counts.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Previous is taken before the folder changes.
TWorkingFolder::TWorkingFolder(const std::string& folder) : Previous(std::filesystem::current_path().string()) {
  std::filesystem::current_path(folder);
}

TWorkingFolder::~TWorkingFolder() {
  std::error_code error;
  std::filesystem::current_path(Previous, error);
}

}  // namespace kelvo::test
