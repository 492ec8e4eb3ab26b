/*
 * Keeps the one ordered list of record columns, each pointing at a text or a 64-bit number member
 * of TRecord, so stores convert every field through FieldText and SetField without code for each
 * column. It also makes record ids and UTC timestamps, and tests a record against a TRecordFilter
 * in memory.
 */
#include "records/Record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include "base/Clock.h"
#include "base/Text.h"

namespace kelvo {

const std::vector<TRecordColumn>& RecordColumns() {
  using R = TRecord;
  // Built once, on the first call. Each entry sets exactly one of the text or number pointers,
  // which FieldText relies on when Text is null. This order is also the order of the SQL column
  // and parameter lists.
  static const std::vector<TRecordColumn> columns = {
      {"time", &R::Time},
      {"port", &R::Port},
      {"operation", &R::Operation},
      {"file", &R::File},
      {"file_crc32", &R::FileCrc32},
      {"protocol_version", &R::ProtocolVersion},
      {"result", &R::Result},
      {"exit", nullptr, &R::Exit},
      {"duration_ms", nullptr, &R::DurationMs},
      {"retries", nullptr, &R::Retries},
      {"reconnects", nullptr, &R::Reconnects},
      {"file_sha256", &R::FileSha256},
      {"signed_by", &R::SignedBy},
      {"gone_at", &R::GoneAt},
      {"record_id", &R::Id},
      {"started", &R::Started},
      {"station", &R::Station},
      {"operator", &R::Operator},
      {"lot", &R::Lot},
      {"board", &R::Board},
      {"board_number", nullptr, &R::BoardNumber},
      {"tool", &R::Tool},
      {"board_values", &R::Values},
      {"values_wait_ms", nullptr, &R::ValuesWaitMs},
  };
  return columns;
}

std::string FieldText(const TRecord& record, const TRecordColumn& column) {
  return column.Text ? record.*column.Text : std::to_string(record.*column.Number);
}

bool SetField(TRecord& record, const TRecordColumn& column, const std::string& text) {
  if (column.Text) {
    record.*column.Text = text;
    return true;
  }
  if (text.empty()) {
    record.*column.Number = 0;
    return true;
  }
  // A leading minus is stripped and the rest is parsed as unsigned, so "-42" parses 42 and stores
  // -42. Text that ParseNumber refuses, or a value above INT64_MAX, returns false and leaves the
  // field unchanged.
  const bool negative = text[0] == '-';
  uint64_t value = 0;
  if (!ParseNumber(negative ? text.substr(1) : text, value) || value > INT64_MAX) return false;
  record.*column.Number = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

std::string NewRecordId() {
  // A fresh engine a call: records are made seconds apart, and no two
  // threads share one.
  std::random_device entropy;
  // Each 32-bit word below XORs a fresh random_device draw with the engine's low 32 bits, and is
  // stored low byte first.
  std::mt19937_64 bits((static_cast<uint64_t>(entropy()) << 32) ^ entropy());
  uint8_t b[16];
  for (size_t i = 0; i < 16; i += 4) {
    const uint32_t word = entropy() ^ static_cast<uint32_t>(bits());
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return Format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
                b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string UtcNowText() {
  std::tm utc{};
  // Returns an empty string when the conversion fails; otherwise the 20-character form fits the
  // buffer.
  if (!UtcTime(std::time(nullptr), utc)) return std::string();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Times compare as strings, which follows time order only because both sides use this ISO form;
// Since is inclusive and Until exclusive. Port "/dev/ttyUSB0" matches "/dev/ttyUSB0 #3" but not
// "/dev/ttyUSB01". Each needle must occur somewhere in board_values.
bool TRecordFilter::Matches(const TRecord& r) const {
  // A time given as a day ("2026-12-13") compares as the start of that day.
  return (Lot.empty() || r.Lot == Lot) && (Board.empty() || r.Board == Board) &&
         (Port.empty() || r.Port == Port || r.Port.rfind(Port + " #", 0) == 0) &&
         (Station.empty() || r.Station == Station) && (Result.empty() || r.Result == Result) &&
         (Since.empty() || r.Time >= Since) && (Until.empty() || r.Time < Until) &&
         (FileSha256.empty() || r.FileSha256 == FileSha256) && (!FailedOnly || r.Result != "completed") &&
         std::all_of(Values.begin(), Values.end(),
                     [&r](const std::string& needle) { return r.Values.find(needle) != std::string::npos; });
}

std::string ValueNeedle(const std::string& name, const std::string& value) {
  // As the board's values are written (compact, UTF-8 as it is).
  const auto text = [](const std::string& t) {
    // Dumps compact text with quotes and escapes, keeps non-ASCII as UTF-8 and replaces invalid
    // bytes instead of throwing.
    return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return text(name) + ":" + text(value);
}

}  // namespace kelvo
