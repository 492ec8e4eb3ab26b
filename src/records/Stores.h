#pragma once
// The stores side by side, each opened by the factory in RecordStore.cpp.
#include <memory>
#include <string>
#include <vector>

#include "records/RecordStore.h"

namespace kelvo {

std::unique_ptr<TRecordStore> OpenCsvStore(const std::string& path, const TStoreWaits& waits, std::string& reason,
                                           TFileLock::TOutcome* lock);
std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, const TStoreWaits& waits, std::string& reason);

// A results file's records, read by its header's names.
bool ReadCsvRecords(const std::string& path, const TRecordFilter& filter, std::vector<TRecord>& records,
                    std::string& reason);

}  // namespace kelvo
