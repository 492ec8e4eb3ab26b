#pragma once
// Keys and signatures made by Debian's minisign at test time, the tool a
// release process signs with: two key pairs without passwords, and files
// signed by either.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "signing/Minisign.h"
#include "support/TempDir.h"

namespace kelvo::test {

// What a shell command printed; the test fails when it fails.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// Two key pairs made by minisign (without passwords), and files signed by the first.
class TKeys {
 public:
  TKeys() {
    for (const char* name : {"release", "other"})
      Shell("minisign -G -W -f -p '" + Dir.File(std::string(name) + ".pub") + "' -s '" +
            Dir.File(std::string(name) + ".key") + "'");
  }
  std::string Pub(const char* name = "release") const { return Dir.File(std::string(name) + ".pub"); }
  // Writes bytes as name and signs it (legacy: the non-prehashed form).
  std::string Signed(const std::string& name, const std::vector<uint8_t>& bytes, const char* key = "release", bool legacy = false) {
    const std::string path = Dir.File(name);
    WriteFileBytes(path, std::string(bytes.begin(), bytes.end()));
    Shell(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + Dir.File(std::string(key) + ".key") +
          "' -m '" + path + "' -t 'release 1.2 for line 4'");
    return path;
  }
  std::string KeyId(const char* name = "release") const {
    TPublicKey key;
    EXPECT_EQ(ParsePublicKey(ReadFileBytes(Pub(name)), key), "");
    return KeyIdText(key.KeyId);
  }
  TTempDir Dir;
};

}  // namespace kelvo::test
