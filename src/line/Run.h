#pragma once
// A line's run from its plan, as every front end starts one: the file read
// and judged once, the template read, the records store opened, then one
// run, all ports at once, or a station. What it says is events; what ends it
// before any port is an exception with its status and words.
#include <stdexcept>
#include <string>

#include "app/Operations.h"
#include "line/Events.h"
#include "line/LineContext.h"
#include "line/Plan.h"
#include "records/RecordStore.h"

namespace kelvo::line {

// A run that ends before any port, with its own status and line.
class EEnded : public std::runtime_error {
 public:
  EEnded(int status, const std::string& line) : std::runtime_error(line), Status(status) {}
  int Status;
};

// The file read, judged (and the font table saved) once for every run, so
// that what is recorded is what was sent. The keys trusted: those given, and
// the system's trust file when it is there. A station with a file it cannot
// send ends at once (EEnded).
TPreparedFile Prepare(const TRunPlan& plan, const TLineContext& context);

// The run of a prepared file: the exit status. Throws EEnded, EUsage or
// EKelvoError (a template that cannot be used, a trace that cannot be made)
// for what ends it before any port is touched.
int RunLine(const TRunPlan& plan, const TPreparedFile& prepared, TLineContext& context, TStoreOptions storeOptions,
            TEventStream& events);

}  // namespace kelvo::line
