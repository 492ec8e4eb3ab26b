#pragma once
// The stores side by side, each opened by the factory in RecordStore.cpp.
#include <memory>
#include <string>
#include <vector>

#include "records/RecordStore.h"

namespace kelvo {

std::unique_ptr<TRecordStore> OpenCsvStore(const std::string& path, const TStoreOptions& waits, std::string& reason,
                                           TFileLock::TOutcome* lock);
std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, const TStoreOptions& waits, std::string& reason);
// A database server; unreachable tells one that did not answer (down, the
// network gone) from one that refused.
std::unique_ptr<TRecordStore> OpenOdbcStore(const std::string& connection, const TStoreOptions& options,
                                            std::string& reason, bool* unreachable);
// A SQLite database or a server, by the target's kind, without the spool.
std::unique_ptr<TRecordStore> OpenDatabaseStore(const std::string& target, const TStoreOptions& options,
                                                std::string& reason, bool* unreachable);
// A database store with the spool before it.
std::unique_ptr<TRecordStore> OpenSpoolingStore(const std::string& target, const TStoreOptions& options,
                                                std::string& reason);

// CSV text's rows, quotes undone; a quoted field may hold commas, quotes
// and line ends.
std::vector<std::vector<std::string>> CsvRows(const std::string& text);

// A results file's records, read by its header's names.
bool ReadCsvRecords(const std::string& path, const TRecordFilter& filter, std::vector<TRecord>& records,
                    std::string& reason);

}  // namespace kelvo
