#pragma once
// The log lines of the page transfer engine, as the tests expect them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/Text.h"
#include "protocol/BlcFrame.h"

namespace kelvo::test {

using TLines = std::vector<std::string>;

inline TLines Join(TLines a, const TLines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The two lines every transfer starts with.
inline TLines Intro(int size, int pages) {
  return {Format("   The size of the data to be transmitted.: %i.", size), Format("   Number of pages to send: %i.", pages)};
}

inline std::string ChecksumLine(int attempt) {
  return Format("      Page checksum error. - pr" KELVO_O_ACUTE "ba %i/300.", attempt);
}

// The lines of an attempt that got no reply at all. The frame just sent,
// cleared, is judged as the reply: it fails the checksum unless its page
// number and data sum add up to a multiple of 256.
inline TLines NoReplyLines(int page, int pages, const uint8_t* bytes, uint32_t pageSize, uint16_t number) {
  TLines lines = {Format("   Sending page: %i/%i...", page, pages), "      Confirmation error - attempt 1/300.",
                  "  SocketWaitForData error   ", "  SocketRead error   "};
  const uint16_t sum = PageDataSum(bytes, pageSize);
  if (((number >> 8) + (number & 0xFF) + (sum >> 8) + (sum & 0xFF)) % 256 != 0)
    lines.push_back("  pIsCorrectCheckSum error   ");
  return lines;
}

// An attempt whose reply came garbled (noise before it), and the repetition's
// repaired start byte.
inline TLines GarbledReplyLines(int page, int pages) {
  return {Format("   Sending page: %i/%i...", page, pages), "      Confirmation error - attempt 1/300.",
          "  pIsCorrectCheckSum error   ", "   Header error.. "};
}

// The lines without those of a page sent again because its answer came
// sooner than the device answers (what a busy host's timing may bring).
inline TLines WithoutRepeats(TLines lines) {
  TLines kept;
  for (const std::string& line : lines)
    if (line.find(" goes again: its answer came sooner than this device answers a page.") == std::string::npos)
      kept.push_back(line);
  return kept;
}

inline const char* const OutOfStepLine = "   The replies are out of step with the pages sent: the transfer is given up.";

}  // namespace kelvo::test
