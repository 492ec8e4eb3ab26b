#include "records/RecordStore.h"

#include <algorithm>
#include <cctype>

#include "records/Stores.h"

namespace kelvo {

namespace {

bool EndsWith(const std::string& text, const char* end) {
  const std::string tail(end);
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

TStoreKind StoreKindOf(const std::string& target) {
  if (target.rfind("odbc:", 0) == 0) return skOdbc;
  if (EndsWith(target, ".db") || EndsWith(target, ".sqlite") || EndsWith(target, ".sqlite3")) return skSqlite;
  return skCsv;
}

std::unique_ptr<TRecordStore> OpenRecordStore(const std::string& target, const TStoreWaits& waits,
                                              std::string& reason, TFileLock::TOutcome* lock) {
  if (lock) *lock = TFileLock::loHeld;
  switch (StoreKindOf(target)) {
    case skCsv: return OpenCsvStore(target, waits, reason, lock);
    case skSqlite: return OpenSqliteStore(target, waits, reason);
    case skOdbc: reason = "this kelvo reaches no database server (odbc:) yet"; return nullptr;
  }
  return nullptr;
}

}  // namespace kelvo
