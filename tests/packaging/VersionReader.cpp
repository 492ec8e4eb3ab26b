// version_reader FILE.exe: prints what a file's version resource says, as
// Explorer's Properties show it: the fixed file and product versions, then
// the strings, one "name: value" a line.
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// The string names looked up, in the order they print; each is read only from the one language and
// code-page block named in the path below, so a name missing there is skipped.
const char *const Strings[] = {"ProductName",      "FileDescription", "FileVersion",   "ProductVersion",
                               "OriginalFilename", "CompanyName",     "LegalCopyright"};

void PrintFixed(const std::vector<char> &data) {
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT size = 0;
  // The root path "\\" yields the fixed block; the size check keeps the reads below inside the
  // buffer, and on either failure nothing is printed.
  if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void **>(&fixed), &size) || size < sizeof(*fixed)) return;
  // Each version is two DWORDs split into high and low words: MS 0x00010002 and LS 0x00030004
  // print 1.2.3.4.
  std::printf("file version: %u.%u.%u.%u\n", unsigned(HIWORD(fixed->dwFileVersionMS)),
              unsigned(LOWORD(fixed->dwFileVersionMS)), unsigned(HIWORD(fixed->dwFileVersionLS)),
              unsigned(LOWORD(fixed->dwFileVersionLS)));
  std::printf("product version: %u.%u.%u.%u\n", unsigned(HIWORD(fixed->dwProductVersionMS)),
              unsigned(LOWORD(fixed->dwProductVersionMS)), unsigned(HIWORD(fixed->dwProductVersionLS)),
              unsigned(LOWORD(fixed->dwProductVersionLS)));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: version_reader FILE.exe\n", stderr);
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  // The buffer must outlive every VerQueryValueA call, since the values returned point into it.
  std::vector<char> data(size);
  // Size is checked only here; a zero-length vector is harmless until then.
  if (size == 0 || !GetFileVersionInfoA(argv[1], 0, size, data.data())) {
    std::fprintf(stderr, "version_reader: %s has no version resource\n", argv[1]);
    return 1;
  }
  PrintFixed(data);
  for (const char *name : Strings) {
    char path[96];
    // 96 bytes hold the 25-character prefix and the longest name (16), with room to spare.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    char *value = nullptr;
    UINT length = 0;
    // A failed lookup prints nothing for that name; the program still returns 0.
    if (VerQueryValueA(data.data(), path, reinterpret_cast<void **>(&value), &length))
      std::printf("%s: %s\n", name, value);
  }
  return 0;
}
