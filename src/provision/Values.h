#pragma once
// A board's own values, made just before its first page: --set's values,
// numbers reserved from the store's counters and lists (or the numbers the
// board had before, when it is named and the store knows it), texts made by
// formats, and what the template's programs print. Each list is a CSV file
// whose rows are handed out once, in order, as a counter of its rows.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/Process.h"
#include "provision/Template.h"
#include "records/RecordStore.h"

namespace kelvo::provision {

// What one board's values are made for.
struct TBoardRequest {
  std::map<std::string, std::string> Given;  // --set NAME=VALUE
  std::string Port;                          // its port, a program's {port}
  // The record its run will make, its name ("" when it has none: then it
  // gets new numbers) and the process that holds its reservations.
  TRecordStore::TClaim Claim;
};

struct TBoardValues {
  std::map<std::string, std::string> Values;  // each field's value text but the checksums'
  bool Recalled = false;                      // numbers the board had before
  bool Reserved = false;                      // numbers were reserved (to settle with the result)
};

// What a board's tries at its values hold for its next try: the numbers
// reserved or recalled for its record.
struct THeldNumbers {
  std::map<std::string, uint64_t> Numbers;
  bool Recalled = false, Reserved = false;
};

enum TValuesResult : uint8_t {
  vrMade,
  vrNoneLeft,  // a counter or a list has run out: nothing new was reserved
  vrFailed,    // the store, a list or a program failed
};

using TProgramRunner = std::function<TProgramRun(const std::vector<std::string>&, uint32_t, const TStopRequest*)>;

class TValueMaker {
 public:
  TValueMaker(TTemplate t, TRecordStore* store, TProgramRunner run, const TStopRequest* stop)
      : Template(std::move(t)), Store(store), Run(std::move(run)), Stop(stop) {}
  // The lists' files read (once, before any board); false with the reason.
  bool Load(std::string& reason);
  // The store's counters the template's counters and lists take their
  // numbers from (but those of fields given), each once.
  std::vector<TRecordStore::TCounter> Counters(const std::map<std::string, std::string>& given) const;
  // One board's values; the reason names the field. Numbers reserved before
  // a failure stay reserved for request's record (values.Reserved says so),
  // to be settled void with it. With held, a board that tries again for the
  // same record takes the numbers its earlier tries got, and no new ones.
  TValuesResult Make(const TBoardRequest& request, TBoardValues& values, std::string& reason,
                     THeldNumbers* held = nullptr) const;

 private:
  struct TList {
    std::vector<std::string> Header;
    std::vector<std::vector<std::string>> Rows;
  };
  // The numbers of the counters and lists: the board's earlier ones when
  // it is named and the store knows it, new ones reserved for the rest.
  TValuesResult Numbers(const TBoardRequest& request, TBoardValues& values, std::map<std::string, uint64_t>& numbers,
                        std::string& reason) const;
  bool Recall(const TRecordStore::TClaim& claim, TBoardValues& values, std::map<std::string, uint64_t>& numbers,
              std::string& reason) const;
  // A field's value text (not a checksum's): from --set, its number, its
  // list's row, its format (over the values made), its program or its own;
  // false with why.
  bool FieldValue(const TField& f, const TBoardRequest& request, const std::map<std::string, uint64_t>& numbers,
                  const std::map<std::string, std::string>& made, std::string& value, std::string& why) const;
  // Numbers as Numbers takes them, beginning with what the board's earlier
  // tries held, and kept for its next.
  TValuesResult HeldNumbers(const TBoardRequest& request, TBoardValues& values, THeldNumbers& held,
                            std::string& reason) const;
  // field's number reserved, unless numbers has it already.
  TValuesResult Reserve(const TField& field, const TRecordStore::TClaim& claim, TBoardValues& values,
                        std::map<std::string, uint64_t>& numbers, std::string& reason) const;
  // The store's counter a counter's or a list's field takes its number from.
  TValuesResult CounterOf(const TField& field, TRecordStore::TCounter& counter, std::string& reason) const;
  bool FromList(const TField& field, uint64_t row, std::string& value, std::string& reason) const;
  // Every row of field's list laid out as the field holds it; false with the
  // reason naming the first that cannot be.
  bool JudgeRows(const TField& field, std::string& reason) const;
  bool FromProgram(const TField& field, const TBoardRequest& request, const std::map<std::string, std::string>& values,
                   std::string& value, std::string& reason) const;
  const TTemplate Template;
  TRecordStore* Store;
  TProgramRunner Run;
  const TStopRequest* Stop;
  std::map<std::string, TList> Lists;  // by file
};

// The counter a list's rows are handed out by.
std::string ListCounter(const std::string& file);

// A board's values as they may be shown, in the template's order, with the
// checksums' from the patched image: a secret field's as "sha256:" and the
// first 8 hexadecimal digits of its SHA-256.
std::vector<std::pair<std::string, std::string>> ShownValues(const TTemplate& t,
                                                             const std::map<std::string, std::string>& values);
// The log's line: "Serial 1042, mac 70:B3:D5:00:10:2A, label KV-001042."
std::string ValuesLine(const std::vector<std::pair<std::string, std::string>>& shown);
// The record's: a JSON object of the shown values.
std::string ValuesJson(const std::vector<std::pair<std::string, std::string>>& shown);

}  // namespace kelvo::provision
