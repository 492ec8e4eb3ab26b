#include "base/ByteBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <share.h>

#include <cstdio>
#endif

#include "base/Errors.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

TByteBuffer Counting(int n) {
  TByteBuffer b;
  for (int i = 0; i < n; ++i) {
    const auto v = static_cast<uint8_t>(i);
    b.Append(&v, 1);
  }
  return b;
}

TEST(ByteBuffer, ReadReturnsFewerAtTheEndAndLeavesTheRestOfTheDestination) {
  TByteBuffer b = Counting(5);
  b.SetPosition(3);
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(b.Read(out, 4), 2u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(b.Position(), 5u);
  EXPECT_EQ(b.Read(out, 4), 0u);
  b.SetPosition(100);  // beyond the end: nothing to read, no error
  EXPECT_EQ(b.Read(out, 1), 0u);
}

TEST(ByteBuffer, ExactReadsAndCopiesRaiseTheStreamReadErrorWithoutMovingAnything) {
  TByteBuffer b = Counting(10);
  b.SetPosition(8);
  uint8_t out[3] = {};
  try {
    b.ReadBuffer(out, 3);
    FAIL() << "no error";
  } catch (const EStreamReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  TByteBuffer target;
  EXPECT_THROW(b.CopyTo(target, 3), EStreamReadError);
  EXPECT_EQ(target.Size(), 0u);
  EXPECT_EQ(b.Position(), 8u);
  // A copy of 4 GiB from a 10-byte buffer is refused at once, without reserving it.
  EXPECT_THROW(b.CopyTo(target, 0xFFFFFFF8ull), EStreamReadError);
  b.CopyTo(target, 2);
  target.CopyTo(target, 0);
  EXPECT_EQ(target.Contents(), (std::vector<uint8_t>{8, 9}));
  EXPECT_EQ(b.Position(), 10u);
}

TEST(ByteBuffer, CopyAppendsToTheEndOfTheDestination) {
  TByteBuffer source = Counting(6);
  TByteBuffer target = Counting(2);
  source.SetPosition(4);
  source.CopyTo(target, 2);
  EXPECT_EQ(target.Contents(), (std::vector<uint8_t>{0, 1, 4, 5}));
}

TEST(ByteBuffer, SetSizeAddsZeroBytes) {
  TByteBuffer b = Counting(3);
  b.SetSize(5);
  EXPECT_EQ(b.Contents(), (std::vector<uint8_t>{0, 1, 2, 0, 0}));
  b.SetSize(1);
  EXPECT_EQ(b.Contents(), (std::vector<uint8_t>{0}));
}

TEST(ByteBuffer, SavesAndLoadsWholeFilesAndReplacesOlderOnes) {
  test::TTempDir dir;
  const std::string path = dir.File("data.bin");
  test::WriteFileBytes(path, std::string(1000, 'x'));
  TByteBuffer b = Counting(256);
  b.SaveToFile(path);
  TByteBuffer loaded;
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Contents(), b.Contents());
  EXPECT_EQ(loaded.Position(), 0u);
}

TEST(ByteBuffer, FileErrorsCarryThePathAsGiven) {
  test::TTempDir dir;
  const std::string missing = dir.File("missing.fw");
  TByteBuffer b;
  try {
    b.LoadFromFile(missing);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + missing);
  }
  const std::string unwritable = dir.File("no-such-folder/fonts.hex");
  try {
    b.SaveToFile(unwritable);
    FAIL() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + unwritable);
  }
}

#if !defined(_WIN32)
// The files of a folder, so that a test sees any temporary file left behind.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs save in a child process (as another user, or under a file-size limit)
// and returns its exit code: 0 saved, 3 refused.
int InChild(const std::function<void()>& prepare, const TByteBuffer& b, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    prepare();
    try {
      b.SaveToFile(path);
      _exit(0);
    } catch (const EFCreateError&) {
      _exit(3);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A refused or failed save leaves the old file byte for byte as it was, and
// no temporary file beside it.
TEST(ByteBuffer, RefusedSavesLeaveTheOldFileAndNoTemporaryFile) {
  const TByteBuffer b = Counting(20000);
  const std::string old(1000, 'o');
  {  // held locked by another program
    test::TTempDir dir;
    const std::string path = dir.File("fonts.hex");
    test::WriteFileBytes(path, old);
    const int holder = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW(b.SaveToFile(path), EFCreateError);
    close(holder);
    EXPECT_EQ(test::ReadFileBytes(path), old);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"fonts.hex"});
  }
  {  // a folder the saving user may not write to
    test::TTempDir dir;
    const std::string path = dir.File("fonts.hex");
    test::WriteFileBytes(path, old);
    chmod(dir.Path().c_str(), 0555);
    // Root writes anywhere: the save then runs as another user.
    EXPECT_EQ(InChild([] { if (getuid() == 0 && setuid(65534) != 0) _exit(9); }, b, path), 3);
    chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(test::ReadFileBytes(path), old);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"fonts.hex"});
  }
  {  // the disk full half-way
    test::TTempDir dir;
    const std::string path = dir.File("fonts.hex");
    test::WriteFileBytes(path, old);
    const auto fullAt4K = [] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
    };
    EXPECT_EQ(InChild(fullAt4K, b, path), 3);
    EXPECT_EQ(test::ReadFileBytes(path), old);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"fonts.hex"});
  }
  // A device that takes nothing: refused, and the device is still a device.
  EXPECT_THROW(b.SaveToFile("/dev/full"), EFCreateError);
  struct stat st {};
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(ByteBuffer, AReplacementKeepsTheOldFilesPermissions) {
  test::TTempDir dir;
  const std::string path = dir.File("table.bin");
  test::WriteFileBytes(path, "old");
  chmod(path.c_str(), 0640);
  Counting(10).SaveToFile(path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(test::ReadFileBytes(path).size(), 10u);
}
#else
// A file another program has open without sharing it is not replaced, and
// nothing is left beside it.
TEST(ByteBuffer, RefusedSavesLeaveTheOldFileAndNoTemporaryFile) {
  test::TTempDir dir;
  const std::string path = dir.File("fonts.hex");
  const std::string old(1000, 'o');
  test::WriteFileBytes(path, old);
  std::FILE* holder = _fsopen(path.c_str(), "rb", _SH_DENYRW);
  ASSERT_NE(holder, nullptr);
  EXPECT_THROW(Counting(20000).SaveToFile(path), EFCreateError);
  std::fclose(holder);
  EXPECT_EQ(test::ReadFileBytes(path), old);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  Counting(20000).SaveToFile(path);
  EXPECT_EQ(test::ReadFileBytes(path).size(), 20000u) << "saved once the other program let go";
}
#endif

}  // namespace
}  // namespace kelvo
