/*
 * libkelvo: the engine of the kelvo command for other programs.
 *
 * A job is what one `kelvo upgrade` or `kelvo fonts` command does, described
 * in JSON with the command's options as keys, and run by the same engine.
 * Every function returns a status and never throws, prints or exits. There
 * is no global state: any number of jobs may run at once, each on its own
 * ports and its own thread.
 *
 * A job's events are the JSON objects `kelvo --json` prints, one a line
 * (docs/json-events.md): "start", "log", "progress", "reconnect", "result".
 * Output that the command prints as text (a dry run, a station) comes as
 * "log" events. The last event of a run is its "result" (one a port).
 *
 * Threads: a job is run by one kelvo_run on one thread. While it runs,
 * kelvo_cancel, kelvo_next_event and kelvo_last_error may be called from
 * any other thread (kelvo_cancel from a signal handler too), and
 * kelvo_job_free cancels the run and waits for it. A job is freed once: no
 * call on it may begin after kelvo_job_free has begun, and kelvo_run is not
 * to be started on another thread at the same time as kelvo_job_free (start
 * the run, or decide it never will be, before freeing). No exception, signal
 * or exit leaves the library.
 */
#ifndef KELVO_KELVO_H
#define KELVO_KELVO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(KELVO_BUILDING_LIBRARY)
#define KELVO_API __declspec(dllexport)
#else
#define KELVO_API __declspec(dllimport)
#endif
#else
#define KELVO_API __attribute__((visibility("default")))
#endif

/* The version of this header's API; the library's major version follows it. */
#define KELVO_API_VERSION 1

/* What a run came to: the kelvo command's exit statuses, the same numbers. */
typedef enum kelvo_outcome {
  KELVO_OK = 0,
  KELVO_INTERNAL_ERROR = 1,
  KELVO_USAGE = 2,
  KELVO_FILE_ERROR = 3,
  KELVO_PORT_ERROR = 4,
  KELVO_NO_ANSWER = 5,
  KELVO_INCOMPATIBLE_VERSION = 6,
  KELVO_TRANSFER_FAILED = 7,
  KELVO_DAMAGED_FIRMWARE = 8,
  KELVO_STOPPED = 9,
  KELVO_RECORDS_ERROR = 10,
  KELVO_UNTRUSTED_FILE = 11,
  KELVO_NO_BOARD_VALUES = 12
} kelvo_outcome;

/* What a call came to. */
typedef enum kelvo_status {
  KELVO_STATUS_OK = 0,
  KELVO_STATUS_INVALID = -1,   /* a null job or pointer, or a size of 0 */
  KELVO_STATUS_REFUSED = -2,   /* the job is refused (kelvo_last_error says why) */
  KELVO_STATUS_TIMEOUT = -3,   /* no event came within the time given */
  KELVO_STATUS_ENDED = -4,     /* the run has ended and every event was taken */
  KELVO_STATUS_TOO_SMALL = -5, /* the buffer cannot hold the text; *needed says what can */
  KELVO_STATUS_BUSY = -6       /* the job runs already, or has run */
} kelvo_status;

typedef struct kelvo_job kelvo_job;

/* "kelvo 1.35.0": the library's version, a static text. */
KELVO_API const char* kelvo_version(void);

/* The API version the library was built with (KELVO_API_VERSION then): a
 * program built against a newer header can tell an older library. */
KELVO_API int kelvo_api_version(void);

/*
 * A new job from a JSON object: "operation" ("upgrade" or "fonts"), "file",
 * "ports" (a name or a list of names) and the command's options with "_"
 * for "-": "speed", "trust" (a list), "reconnect", "wait", "results",
 * "results_password_file", "spool", "provision", "set" (an object of
 * NAME: VALUE), "lot", "operator", "board", "station_name", "log_dir",
 * "trace", "dry_run" (true)... Any other operation is refused. It is checked at once, as the command checks
 * its options: a job the command would refuse with exit status 2 is refused
 * with the same words (KELVO_STATUS_REFUSED). *job is set in either case, to
 * be freed with kelvo_job_free; a refused job only tells why.
 */
KELVO_API int kelvo_job_new(const char* json, kelvo_job** job);

/*
 * Runs the job on the calling thread until it ends; *outcome (may be null)
 * receives what the command's exit status would be. Once a job only.
 */
KELVO_API int kelvo_run(kelvo_job* job, int* outcome);

/*
 * Asks the run to stop: it ends through its closing steps (the stop line,
 * the port closed) as Ctrl-C ends the command, with KELVO_STOPPED. Safe from
 * any thread and from a signal handler; a second call changes nothing. A job
 * cancelled before it runs ends at once.
 */
KELVO_API int kelvo_cancel(kelvo_job* job);

/*
 * The next event, as one line of JSON without its line end, into buffer
 * (size bytes, the text ended by a 0). Waits up to timeout_ms (0: not at
 * all; negative: as long as it takes) for one: KELVO_STATUS_TIMEOUT when none
 * came, KELVO_STATUS_ENDED when the run has ended and every event was taken,
 * KELVO_STATUS_TOO_SMALL (the event kept, *needed set) when it does not fit.
 * Safe from another thread while kelvo_run runs.
 */
KELVO_API int kelvo_next_event(kelvo_job* job, char* buffer, size_t size, int timeout_ms, size_t* needed);

/*
 * A function for each event instead of the queue: called on the run's own
 * thread, with the event's JSON (valid only during the call) and user_data.
 * It should return soon: the run waits for it. Set it before kelvo_run.
 */
typedef void (*kelvo_event_callback)(const char* event_json, void* user_data);
KELVO_API int kelvo_set_event_callback(kelvo_job* job, kelvo_event_callback callback, void* user_data);

/* Why the job was refused or its run failed ("" when nothing failed); the
 * text lives until the next call on the job. Null for a null job. */
KELVO_API const char* kelvo_last_error(kelvo_job* job);

/* Frees the job; one that runs on another thread is cancelled and waited for. */
KELVO_API void kelvo_job_free(kelvo_job* job);

/*
 * A firmware file's header, sections, CRC, SHA-256 and signature verdict as
 * one JSON object into buffer, as `kelvo inspect --json` prints it; trust
 * (may be null) a JSON list of key files the signature is checked with.
 * *outcome (may be null) receives the command's exit status (0 fit to send,
 * 8 damaged, 11 untrusted, 3 unreadable).
 */
KELVO_API int kelvo_inspect(const char* path, const char* trust, char* buffer, size_t size, size_t* needed,
                            int* outcome);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_KELVO_H */
