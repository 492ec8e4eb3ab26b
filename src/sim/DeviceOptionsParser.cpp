/*
 * Turns the simulator's command-line words into fault descriptions and memory geometries.
 * ParseFault looks up the kind before the first colon, resets the fault to its defaults, then
 * hands each comma-separated item to SetKey, which sets one field through a table of member
 * pointers; the first bad item ends the parse with its reason. ParseGeometry splits SIZE from
 * COUNT at an x and refuses anything over 256 MiB. Both read their numbers through Number, which
 * holds them to 32 bits.
 */
#include "sim/DeviceOptionsParser.h"

#include <map>

#include "base/Text.h"

namespace kelvo::sim {

namespace {
// A number as every program takes it (decimal unless 0x), within 32 bits.
bool Number(const std::string& text, uint32_t& value) {
  uint64_t v = 0;
  // Values above 0xFFFFFFFF are refused, not truncated: "0x100000000" fails instead of becoming 0.
  if (!ParseNumber(text, v) || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}
// One key=value of a fault ("version" alone); "" when it is taken, otherwise why not.
std::string SetKey(const std::string& item, TFault& fault) {
  // Member pointers let one lookup set any of the five plain 32-bit fields; code is handled apart
  // because it has a narrower type and range.
  static const std::map<std::string, uint32_t TFault::*> keys = {{"page", &TFault::Page},
                                                                 {"every", &TFault::Every},
                                                                 {"count", &TFault::Count},
                                                                 {"delay", &TFault::DelayMs},
                                                                 {"bytes", &TFault::Bytes}};
  const size_t eq = item.find('=');
  const std::string key = item.substr(0, eq);
  // Only the bare word counts: "version=1" goes on, its number parses, and it fails as "unknown
  // key 'version'".
  if (key == "version" && eq == std::string::npos) {
    fault.Version = true;
    return std::string();
  }
  uint32_t n = 0;
  // The value is checked before the key, so "foo=x" reports a missing number, not an unknown key.
  if (eq == std::string::npos || !Number(item.substr(eq + 1), n)) return "'" + item + "' needs a number";
  if (key == "code") {
    if (n > 255) return "'" + item + "' needs a number from 0 to 255";
    fault.Code = static_cast<uint8_t>(n);
    return std::string();
  }
  const auto found = keys.find(key);
  if (found == keys.end()) return "unknown key '" + key + "'";
  fault.*(found->second) = n;
  return std::string();
}

}  // namespace

bool ParseFault(const std::string& text, TFault& fault, std::string& error) {
  static const std::map<std::string, TFaultKind> kinds = {
      {"nack", fkNack},         {"drop", fkDrop},   {"badsum", fkBadSum}, {"badstart", fkBadStart},
      {"late", fkLate},         {"pagenumber", fkPageNumber},            {"stray", fkStray},
      {"code", fkCode},         {"hangup", fkHangUp}, {"dup", fkDup},     {"babble", fkBabble},
      {"echo", fkEcho},         {"unplug", fkUnplug}};
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  const auto found = kinds.find(kind);
  if (found == kinds.end()) {
    error = "unknown fault '" + kind + "'";
    return false;
  }
  fault = TFault{};
  fault.Kind = found->second;
  // "nack" alone keeps Page 0 and Every 0, so it hits every page's first attempt.
  if (colon == std::string::npos) return true;
  std::string rest = text.substr(colon + 1);
  // An empty item, as in "nack:page=1,,count=2", has no '=' and fails with "'' needs a number"; a
  // trailing comma leaves rest empty and ends the loop.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string why = SetKey(rest.substr(0, comma), fault);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    if (!why.empty()) {
      error = "fault '" + text + "': " + why;
      return false;
    }
  }
  return true;
}

bool ParseGeometry(const std::string& text, TMemoryGeometry& geometry) {
  // The x between the two, not the one of a hexadecimal size.
  const size_t x = text.find('x', text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0);
  if (x == std::string::npos) return false;
  // The product is taken in 64 bits so it cannot wrap; the default 264x4096 is 1,081,344 bytes
  // against the 268,435,456 limit.
  return Number(text.substr(0, x), geometry.PageSize) && Number(text.substr(x + 1), geometry.PageCount) &&
         static_cast<uint64_t>(geometry.PageSize) * geometry.PageCount <= (256ull << 20);
}

}  // namespace kelvo::sim
