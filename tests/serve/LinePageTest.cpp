// The line's page from a records store: read only (nothing made, nothing
// written), this shift's stations, lots and failures, and a board's history
// by its identity or any of its values.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>

#include "base/Clock.h"
#include "records/RecordStore.h"
#include "serve/LinePage.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

namespace kelvo::serve {
namespace {

// Builds an ISO-8601 UTC timestamp the given number of hours before now, in the form the records
// carry, so records can be placed inside or outside the current shift.
std::string HoursAgo(int hours) {
  std::tm utc{};
  UtcTime(std::time(nullptr) - hours * 3600, utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// One upgrade attempt record, with the serial stored as a JSON value so that board lookups can
// match on it.
TRecord Attempt(const std::string& station, const std::string& lot, const std::string& board,
                const std::string& serial, const char* result, int hoursAgo) {
  TRecord r;
  r.Id = NewRecordId();
  r.Time = r.Started = HoursAgo(hoursAgo);
  r.Port = "COM3 #1";
  r.Operation = "upgrade";
  r.Result = result;
  r.Station = station;
  r.Lot = lot;
  r.Board = board;
  r.Values = "{\"serial\":\"" + serial + "\"}";
  return r;
}

// Writes four attempts through a writable store, then reads them through a read-only one; the
// attempt made 30 hours ago falls outside the shift.
TEST(LinePage, ThisShiftsStationsLotsFailuresAndABoardsHistoryReadOnly) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
    ASSERT_NE(store, nullptr) << reason;
    for (const TRecord& r : {Attempt("line-1", "L1", "PCB-1", "1001", "completed", 1),
                             Attempt("line-1", "L1", "PCB-2", "1002", "transfer failed", 1),
                             Attempt("line-2", "L2", "PCB-7", "1003", "completed", 0),
                             Attempt("line-2", "L2", "PCB-9", "1004", "no answer", 30)})
      ASSERT_TRUE(store->Write(r)) << store->Failure();
  }
  TStoreOptions readOnly = options;
  readOnly.ReadOnly = true;
  // A read-only open of a missing database fails and leaves no file behind.
  EXPECT_EQ(OpenRecordStore(dir.File("none.db"), readOnly, reason), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.db"))) << "nothing made";
  std::unique_ptr<TRecordStore> store = OpenRecordStore(target, readOnly, reason);
  ASSERT_NE(store, nullptr) << reason;
  EXPECT_FALSE(store->Write(Attempt("line-9", "L9", "", "9", "completed", 0))) << "nothing written";

  TLineContent line(std::move(store), "line.db", 8, 60000);
  std::string json;
  ASSERT_TRUE(line.Api("/api/state", json));
  const nlohmann::json state = nlohmann::json::parse(json);
  EXPECT_FALSE(state.contains("error")) << json;
  EXPECT_EQ(state["totals"]["boards"], 3) << "the attempt of 30 hours ago is no one's this shift";
  ASSERT_EQ(state["stations"].size(), 2u);
  EXPECT_EQ(state["stations"][0]["station"], "line-1");
  // line-1 has one completed attempt out of two, which gives a yield of 50.
  EXPECT_EQ(state["stations"][0]["yield"], 50.0);
  EXPECT_GE(state["stations"][1]["last"].get<std::string>(), HoursAgo(1)) << "line-2's last record, this hour's";
  ASSERT_EQ(state["lots"].size(), 2u);
  // Only PCB-2's transfer failure counts, since the "no answer" attempt is 30 hours old.
  ASSERT_EQ(state["failures"].size(), 1u);
  EXPECT_EQ(state["failures"][0]["values"]["serial"], "1002");

  // The history lookup is not limited to the shift: "1004" finds the 30-hour-old record by its
  // serial. A prefix such as "100" matches nothing, and neither does an empty query.
  for (const auto& [query, expected] : {std::pair<std::string, size_t>{"PCB-7", 1}, {"1004", 1}, {"100", 0}, {"", 0}}) {
    ASSERT_TRUE(line.Api("/api/board?q=" + query, json));
    EXPECT_EQ(nlohmann::json::parse(json)["records"].size(), expected) << query << ": " << json;
  }
  // %2D decodes to '-', and the extra x parameter is ignored.
  ASSERT_TRUE(line.Api("/api/board?q=PCB%2D7&x=1", json));
  EXPECT_EQ(nlohmann::json::parse(json)["records"][0]["board"], "PCB-7") << "the query's %XX undone";
  // A path the page does not know makes Api return false.
  EXPECT_FALSE(line.Api("/api/other", json));
}

// The same page from the tests' database server: its session read only.
TEST(LinePage, FromADatabaseServerReadOnly) {
  // Skipped unless the tests' database server is reachable.
  if (!test::HasTestServer()) GTEST_SKIP() << "no database server: scripts/test starts one (scripts/postgres)";
  test::TTempDir dir;
  const std::string target = test::TestServerTarget();
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  options.Password = test::TestServerPassword();
  std::string reason;
  TStoreOptions readOnly = options;
  readOnly.ReadOnly = true;
  // Before anything is written, the server schema holds no records, so a read-only open fails with
  // this exact reason instead of creating the tables.
  EXPECT_EQ(OpenRecordStore(target, readOnly, reason), nullptr) << "a schema with no records of kelvo's";
  EXPECT_EQ(reason, "it holds no records of kelvo's");
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
    ASSERT_NE(store, nullptr) << reason;
    ASSERT_TRUE(store->Write(Attempt("line-1", "L1", "PCB-1", "1001", "completed", 0))) << store->Failure();
    ASSERT_TRUE(store->Write(Attempt("line-1", "L1", "PCB-2", "1002", "transfer failed", 0))) << store->Failure();
  }
  std::unique_ptr<TRecordStore> store = OpenRecordStore(target, readOnly, reason);
  ASSERT_NE(store, nullptr) << reason;
  EXPECT_FALSE(store->Write(Attempt("line-9", "L9", "PCB-9", "9", "completed", 0))) << "nothing written";
  TLineContent line(std::move(store), "server", 8, 60000);
  std::string json;
  ASSERT_TRUE(line.Api("/api/state", json));
  const nlohmann::json state = nlohmann::json::parse(json);
  EXPECT_EQ(state["totals"]["boards"], 2) << json;
  ASSERT_EQ(state["failures"].size(), 1u);
  ASSERT_TRUE(line.Api("/api/board?q=1002", json));
  EXPECT_EQ(nlohmann::json::parse(json)["records"].size(), 1u) << json;
}

}  // namespace
}  // namespace kelvo::serve
