#pragma once
// The device's three memories and their names: what the engine, the firmware
// image, the reports and the simulator all speak of, and nothing more.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvo {

enum TTargetMemory : uint8_t {
  tmFlash = 0,
  tmEeprom = 1,
  tmFlashRbf = 2,
};

// Every memory, in the order an upgrade sends them.
constexpr size_t TargetMemoryCount = 3;
constexpr std::array<TTargetMemory, TargetMemoryCount> TargetMemories = {tmFlash, tmEeprom, tmFlashRbf};

// The names of a memory: in messages ("the EEPROM section", "flash page 3
// of 62"), as a key (JSON, the simulator's files) and in the log's section
// lines ("Eeprom sending...").
struct TMemoryNames {
  const char* Label;
  const char* Key;
  const char* Section;
};

inline const TMemoryNames& MemoryNames(TTargetMemory target) {
  static constexpr TMemoryNames names[TargetMemoryCount] = {
      {"flash", "flash", "Flash"}, {"EEPROM", "eeprom", "Eeprom"}, {"flash_rbf", "flash_rbf", "Flash_rbf"}};
  return names[target < TargetMemoryCount ? target : tmFlash];
}

}  // namespace kelvo
