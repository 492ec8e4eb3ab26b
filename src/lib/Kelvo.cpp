// libkelvo: a job is the kelvo command's own run (the same options, checks
// and engine), its line's events taken as they happen as JSON objects and
// what it says on standard error as the job's error text; nothing of it is
// global, so any number of jobs run at once.
#include "kelvo/kelvo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/StopRequest.h"
#include "base/Version.h"
#include "args/Args.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "line/EventJson.h"
#include "line/Json.h"

namespace {

using TJson = nlohmann::json;
using kelvo::args::TParsed;

// A stream's text handed on a line at a time (without its line end).
class TLineSink : public std::streambuf {
 public:
  explicit TLineSink(std::function<void(const std::string&)> take) : Take(std::move(take)) {}
  // What was written after the last line end, handed on as a line.
  void Finish() {
    const std::lock_guard<std::mutex> lock(Lock);
    if (!Pending.empty()) Take(Pending);
    Pending.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard<std::mutex> lock(Lock);
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] != '\n') {
        Pending += s[i];
        continue;
      }
      Take(Pending);
      Pending.clear();
    }
    return n;
  }

 private:
  std::function<void(const std::string&)> Take;
  std::mutex Lock;
  std::string Pending;
};

bool Refuse(std::string& reason, const std::string& why) {
  reason = why;
  return false;
}

// A key of a job as the command's option: "--" and "_" for "-"; ports are --port.
std::string OptionOf(const std::string& key) {
  if (key == "ports") return "--port";
  std::string option = "--" + key;
  for (char& c : option)
    if (c == '_') c = '-';
  return option;
}

// One value of a key given to its option: true a flag, false nothing, a
// text or a number the option's value. false with the reason for a value
// of the wrong kind; the option's own refusal (EUsage) as the command says it.
bool GiveValue(const std::string& key, const TJson& v, TParsed& parsed, std::string& reason) {
  const std::string name = OptionOf(key);
  if (parsed.FlagNamed(name) && !v.is_boolean()) return Refuse(reason, "\"" + key + "\" is true or false");
  if (v.is_boolean()) {
    if (v.get<bool>()) parsed.Give(name, nullptr);
    return true;
  }
  if (!v.is_string() && !v.is_number_integer())
    return Refuse(reason, "\"" + key + "\" takes a text, a number, true, or a list of them");
  const std::string value = v.is_string() ? v.get<std::string>() : v.dump();
  parsed.Give(name, &value);
  return true;
}

// One key's value given to its option: a list each of its values; set's
// object each NAME=VALUE.
bool GiveKey(const std::string& key, const TJson& value, TParsed& parsed, std::string& reason) {
  if (key == "json" || key == "quiet")
    return Refuse(reason, "\"" + key + "\" is no option of a job: its events are the JSON lines");
  if (key == "set" && value.is_object()) {
    for (const auto& [name, v] : value.items()) {
      const std::string set = name + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
      parsed.Give("--set", &set);
    }
    return true;
  }
  for (const TJson& v : value.is_array() ? value : TJson::array({value}))
    if (!GiveValue(key, v, parsed, reason)) return false;
  return true;
}

// A job's JSON as its command's options, given as values (never as words
// a value could be taken for an option in): its operation, options and
// file. false with the reason for what no option can say; EUsage as the
// command says it.
bool JobOptions(const TJson& job, std::unique_ptr<TParsed>& parsed, std::string& reason) {
  if (!job.is_object()) return Refuse(reason, "a job is a JSON object");
  // A job is one of the two operations, never another of the command's
  // commands (records, pack, ...).
  if (!job.contains("operation") || !job["operation"].is_string() ||
      (job["operation"] != "upgrade" && job["operation"] != "fonts"))
    return Refuse(reason, "a job names its \"operation\": \"upgrade\" or \"fonts\"");
  parsed = std::make_unique<TParsed>(kelvo::cli::FindCommand(job["operation"].get<std::string>())->Table);
  for (const auto& [key, value] : job.items()) {
    if (key == "operation") continue;
    if (key != "file") {
      if (!GiveKey(key, value, *parsed, reason)) return false;
    } else if (value.is_string()) {
      parsed->Positional.push_back(value.get<std::string>());
    } else {
      return Refuse(reason, "\"file\" is a path");
    }
  }
  return true;
}

// A JSON list of key files as --trust options; false for anything else.
bool TrustArgs(const char* trust, std::vector<std::string>& args) {
  const TJson keys = TJson::parse(trust, nullptr, false);
  if (!keys.is_array()) return false;
  for (const TJson& key : keys) {
    if (!key.is_string()) return false;
    args.insert(args.end(), {"--trust", key.get<std::string>()});
  }
  return true;
}

}  // namespace

struct kelvo_job {
  std::unique_ptr<TParsed> Options;
  bool Refused = false;
  kelvo::TStopRequest Stop;
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::string> Events;
  std::string Error, Shown;
  bool Running = false, Ran = false, Ended = false;
  kelvo_event_callback Callback = nullptr;
  void* UserData = nullptr;

  // How its events are shown: a station's, or a run of several ports'.
  kelvo::line::TJsonView View;

  // One event, an object of JSON.
  void Event(const std::string& event) {
    if (Callback) {
      Callback(event.c_str(), UserData);
      return;
    }
    const std::lock_guard<std::mutex> lock(Lock);
    Events.push_back(event);
    Changed.notify_all();
  }
  void Diagnostic(const std::string& line) {
    const std::lock_guard<std::mutex> lock(Lock);
    const std::string text = line.rfind("kelvo: ", 0) == 0 ? line.substr(7) : line;
    if (text == "Try 'kelvo --help'.") return;
    Error += (Error.empty() ? "" : "\n") + text;
  }
};

namespace {

// The line's events as the job's JSON objects.
class TJobEvents : public kelvo::line::TEventSink {
 public:
  explicit TJobEvents(kelvo_job& job) : Job(job), Json(job.View) {}
  void Take(const kelvo::line::TEvent& event) override {
    if (const std::string json = Json.Line(event); !json.empty()) Job.Event(json);
  }

 private:
  kelvo_job& Job;
  kelvo::line::TJsonEvents Json;
};

// The command run on this thread, its events and error text taken by job.
// Its console's text is not read, but for a dry run's, which is all a dry
// run says: each of its lines a "log" event.
int RunJob(kelvo_job& job) {
  const bool dryRun = job.Options->HasNamed("--dry-run");
  TLineSink out([&job, dryRun](const std::string& line) {
    if (dryRun) job.Event(kelvo::line::TJsonLine().Text("event", "log").Text("line", line).Str());
  });
  TLineSink err([&job](const std::string& line) { job.Diagnostic(line); });
  std::ostream outStream(&out), errStream(&err);
  kelvo::cli::TCliContext context(outStream, errStream);
  context.Stop = &job.Stop;
  context.OutIsTerminal = false;
  TJobEvents events(job);
  context.Events = &events;
  int status = kelvo::esInternal;
  try {
    status = kelvo::cli::RunParsed(*job.Options, context);
  } catch (...) {
    job.Diagnostic("an unknown error");
  }
  out.Finish();
  err.Finish();
  return status;
}

}  // namespace

extern "C" {

const char* kelvo_version(void) { return "kelvo " KELVO_VERSION; }

int kelvo_api_version(void) { return KELVO_API_VERSION; }

int kelvo_job_new(const char* json, kelvo_job** job) {
  if (!json || !job) return KELVO_STATUS_INVALID;
  *job = nullptr;
  try {
    auto made = std::make_unique<kelvo_job>();
    std::string reason;
    const TJson parsed = TJson::parse(json, nullptr, false);
    if (parsed.is_discarded()) reason = "the job is no JSON";
    else if (JobOptions(parsed, made->Options, reason)) {
      made->View.Station = made->Options->HasNamed("--station");
      made->View.Multiple = made->Options->CountNamed("--port") > 1;
      std::ostringstream out, err;
      kelvo::cli::TCliContext context(out, err);
      kelvo::cli::CheckParsed(*made->Options, context, reason);
    }
    made->Refused = !reason.empty();
    made->Error = reason;
    *job = made.release();
    return (*job)->Refused ? KELVO_STATUS_REFUSED : KELVO_STATUS_OK;
  } catch (const kelvo::args::EUsage& e) {
    // An option the command does not have, or a value it takes none for:
    // refused as the command refuses the words.
    try {
      auto refused = std::make_unique<kelvo_job>();
      refused->Refused = true;
      refused->Error = e.what();
      *job = refused.release();
      return KELVO_STATUS_REFUSED;
    } catch (...) {
      return KELVO_STATUS_INVALID;
    }
  } catch (...) {
    return KELVO_STATUS_INVALID;
  }
}

int kelvo_run(kelvo_job* job, int* outcome) {
  if (!job) return KELVO_STATUS_INVALID;
  {
    const std::lock_guard<std::mutex> lock(job->Lock);
    if (job->Refused) {
      if (outcome) *outcome = KELVO_USAGE;
      return KELVO_STATUS_REFUSED;
    }
    if (job->Running || job->Ran) return KELVO_STATUS_BUSY;
    job->Running = true;
  }
  int status = kelvo::esInternal;
  try {
    status = RunJob(*job);
  } catch (...) {
    // Out of memory where the run's own guard could not say it: the run
    // ends as an internal error, and nothing crosses into the caller.
  }
  if (outcome) *outcome = status;
  // The last touch of the job: kelvo_job_free waits for it.
  const std::lock_guard<std::mutex> lock(job->Lock);
  job->Running = false;
  job->Ran = job->Ended = true;
  job->Changed.notify_all();
  return KELVO_STATUS_OK;
}

int kelvo_cancel(kelvo_job* job) {
  if (!job) return KELVO_STATUS_INVALID;
  job->Stop.Request();  // an atomic store: safe in a signal handler
  return KELVO_STATUS_OK;
}

int kelvo_next_event(kelvo_job* job, char* buffer, size_t size, int timeout_ms, size_t* needed) {
  if (!job || !buffer || size == 0) return KELVO_STATUS_INVALID;
  std::unique_lock<std::mutex> lock(job->Lock);
  const auto ready = [job] { return !job->Events.empty() || job->Ended || job->Refused; };
  if (timeout_ms < 0) job->Changed.wait(lock, ready);
  else job->Changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  if (job->Events.empty()) return job->Ended || job->Refused ? KELVO_STATUS_ENDED : KELVO_STATUS_TIMEOUT;
  const std::string& event = job->Events.front();
  if (needed) *needed = event.size() + 1;
  if (event.size() + 1 > size) return KELVO_STATUS_TOO_SMALL;
  std::memcpy(buffer, event.c_str(), event.size() + 1);
  job->Events.pop_front();
  return KELVO_STATUS_OK;
}

int kelvo_set_event_callback(kelvo_job* job, kelvo_event_callback callback, void* user_data) {
  if (!job) return KELVO_STATUS_INVALID;
  const std::lock_guard<std::mutex> lock(job->Lock);
  if (job->Running) return KELVO_STATUS_BUSY;
  job->Callback = callback;
  job->UserData = user_data;
  return KELVO_STATUS_OK;
}

const char* kelvo_last_error(kelvo_job* job) {
  if (!job) return nullptr;
  const std::lock_guard<std::mutex> lock(job->Lock);
  try {
    job->Shown = job->Error;
  } catch (...) {
    return "out of memory";
  }
  return job->Shown.c_str();
}

void kelvo_job_free(kelvo_job* job) {
  if (!job) return;
  job->Stop.Request();
  {
    std::unique_lock<std::mutex> lock(job->Lock);
    job->Changed.wait(lock, [job] { return !job->Running; });
  }
  delete job;
}

int kelvo_inspect(const char* path, const char* trust, char* buffer, size_t size, size_t* needed, int* outcome) {
  if (!path || !buffer || size == 0) return KELVO_STATUS_INVALID;
  try {
    std::vector<std::string> args = {"inspect", path, "--json"};
    if (trust && !TrustArgs(trust, args)) return KELVO_STATUS_INVALID;
    std::ostringstream out, err;
    kelvo::cli::TCliContext context(out, err);
    const int status = kelvo::cli::RunKelvo(args, context);
    if (outcome) *outcome = status;
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) text = kelvo::line::TJsonLine().Text("file", path).Text("error", err.str()).Signed("exit", status).Str();
    if (needed) *needed = text.size() + 1;
    if (text.size() + 1 > size) return KELVO_STATUS_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return KELVO_STATUS_OK;
  } catch (...) {
    return KELVO_STATUS_INVALID;
  }
}

}  // extern "C"
