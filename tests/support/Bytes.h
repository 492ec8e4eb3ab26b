#pragma once
// Bytes for the tests: contents that differ from place to place and from
// page to page, and a memory's zero fill.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::test {

// n bytes that differ along the buffer, between pages and between seeds.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 13 + i / 256);
  return b;
}

// b filled with zeros to whole pages, as the transfer sends it.
inline std::vector<uint8_t> Padded(std::vector<uint8_t> b, size_t pageSize) {
  b.resize((b.size() + pageSize - 1) / pageSize * pageSize, 0);
  return b;
}

}  // namespace kelvo::test
