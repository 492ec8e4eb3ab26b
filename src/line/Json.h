#pragma once
// One JSON object a line, for the events of a run and the commands' --json:
// every string valid UTF-8 whatever its bytes.
#include <cstdint>
#include <string>

namespace kelvo::line {

// A JSON string of text. Bytes that are not UTF-8 (a path's odd byte, the
// ANSI code page of the log lines on Windows) are taken as Latin-1 and
// escaped, so "pr\u00f3ba" keeps its o-acute.
std::string JsonString(const std::string& text);

// {"key":value,...}, built field by field.
// The version of the --json events (docs/json-events.md).
constexpr int JsonSchema = 1;

class TJsonLine {
 public:
  TJsonLine& Text(const char* key, const std::string& value);
  TJsonLine& Number(const char* key, uint64_t value);
  TJsonLine& Signed(const char* key, int64_t value);
  // value: JSON already made (an object, say), taken as it is.
  TJsonLine& Json(const char* key, const std::string& value) { return Raw(key, value); }
  std::string Str() const { return Body + "}"; }

 private:
  TJsonLine& Raw(const char* key, const std::string& value);
  std::string Body = "{";
};

}  // namespace kelvo::line
