/* upgrade PORT FILE.fw: one upgrade through libkelvo, a line per event
 * taken from the queue while the run goes on its own thread; the exit
 * status is the outcome, as the kelvo command's.
 *   cc upgrade.c $(pkg-config --cflags --libs kelvo) -lpthread -o upgrade */
#include <kelvo/kelvo.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

struct run {
  kelvo_job* job;
  int outcome;
};

static void* run_job(void* arg) {
  struct run* r = (struct run*)arg;
  kelvo_run(r->job, &r->outcome);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: upgrade PORT FILE.fw\n");
    return 2;
  }
  /* Paths with quotes or backslashes would need escaping in real use. */
  char json[4096];
  snprintf(json, sizeof json, "{\"operation\": \"upgrade\", \"ports\": \"%s\", \"file\": \"%s\"}", argv[1], argv[2]);
  struct run r = {NULL, 1};
  if (kelvo_job_new(json, &r.job) != KELVO_STATUS_OK) {
    fprintf(stderr, "upgrade: %s\n", r.job ? kelvo_last_error(r.job) : "no job");
    kelvo_job_free(r.job);
    return 2;
  }
  printf("%s\n", kelvo_version());
  pthread_t thread;
  pthread_create(&thread, NULL, run_job, &r);
  char event[65536];
  size_t needed = 0;
  int status;
  while ((status = kelvo_next_event(r.job, event, sizeof event, 1000, &needed)) != KELVO_STATUS_ENDED)
    if (status == KELVO_STATUS_OK) printf("%s\n", event);
  pthread_join(thread, NULL);
  if (r.outcome != KELVO_OK) fprintf(stderr, "upgrade: %s\n", kelvo_last_error(r.job));
  kelvo_job_free(r.job);
  return r.outcome;
}
