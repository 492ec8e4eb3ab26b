#pragma once
// A fresh folder for one test, removed with everything in it afterwards.
#include <string>
#include <vector>

namespace kelvo::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const;

 private:
  std::string FPath;
};

// Works in folder while it lives, and goes back to the folder it came from
// on every path out (an ASSERT's early return included).
class TWorkingFolder {
 public:
  explicit TWorkingFolder(const std::string& folder);
  ~TWorkingFolder();
  TWorkingFolder(const TWorkingFolder&) = delete;
  TWorkingFolder& operator=(const TWorkingFolder&) = delete;

 private:
  std::string Previous;
};

// Writes bytes to a file, replacing it.
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace kelvo::test
