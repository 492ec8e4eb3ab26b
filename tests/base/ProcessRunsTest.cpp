// Whether a process still runs, as a station judges the holder of numbers
// reserved by a kelvo that may have been killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/Process.h"

namespace {

char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() ? '?' : text[name + 2];
}

TEST(ProcessRuns, OnlyAProcessThatHasNotEnded) {
  EXPECT_TRUE(kelvo::ProcessRuns(kelvo::ThisProcessId()));
  EXPECT_FALSE(kelvo::ProcessRuns(0));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(kelvo::ProcessRuns(static_cast<uint64_t>(child)));
  // A station's holders as another kelvo of the station judges them at its
  // start: a live one's numbers are never voided; its own, nor one whose
  // id it cannot read, nor another station's.
  const std::string holder = "bench-1/" + std::to_string(child);
  EXPECT_FALSE(kelvo::HolderEnded("bench-1/", holder)) << "it runs";
  EXPECT_FALSE(kelvo::HolderEnded("bench-1/", "bench-1/" + std::to_string(kelvo::ThisProcessId())));
  EXPECT_FALSE(kelvo::HolderEnded("bench-1/", "bench-1/x7"));
  // Killed and not reaped yet: a zombie, which runs no more.
  ::kill(child, SIGKILL);
  for (int i = 0; i < 200 && StateOf(child) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(StateOf(child), 'Z');
  EXPECT_FALSE(kelvo::ProcessRuns(static_cast<uint64_t>(child)));
  EXPECT_TRUE(kelvo::HolderEnded("bench-1/", holder));
  EXPECT_FALSE(kelvo::HolderEnded("bench-2/", holder)) << "another station's";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(kelvo::ProcessRuns(static_cast<uint64_t>(child))) << "reaped";
}

}  // namespace
