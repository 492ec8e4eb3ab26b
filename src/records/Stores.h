#pragma once
// The stores side by side, each opened by the factory in RecordStore.cpp.
#include <memory>
#include <string>
#include <vector>

#include "records/RecordStore.h"

namespace kelvo {

std::unique_ptr<TRecordStore> OpenCsvStore(const std::string& path, const TStoreOptions& waits, std::string& reason,
                                           TFileLock::TOutcome* lock);
// held: it could not be opened for another writer that held it past the
// bound (a database to spool for, as a server that does not answer).
std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, const TStoreOptions& waits, std::string& reason,
                                              bool* held = nullptr);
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
// and line ends; a byte-order mark before it is none of its text. lines:
// the line each row begins on.
std::vector<std::vector<std::string>> CsvRows(const std::string& text, std::vector<size_t>* lines = nullptr);

// A results file's records, read by its header's names. With knownResults,
// read whole or not at all: a line with fewer or more fields than the
// header, or with a result not among them, refuses the file (its line said).
bool ReadCsvRecords(const std::string& path, const TRecordFilter& filter, std::vector<TRecord>& records,
                    std::string& reason, const std::vector<std::string>* knownResults = nullptr);

}  // namespace kelvo
