/* Records the calls of a program built with -finstrument-functions: SIGUSR1 starts recording,
 * a second SIGUSR1 stops it and writes that recording's records to $CALLTRACE_OUT, one line per call or
 * return ("tid e|x module offset"). A measuring tool only: the writing happens in the signal
 * handler, while the program is idle. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NO_TRACE __attribute__((no_instrument_function))

typedef struct {
  void* fn;
  int tid;
  int exit;
} Record;

enum { kCapacity = 1 << 22 };
static Record* records;
static atomic_size_t count;
static atomic_int recording;
static __thread int threadId;

NO_TRACE static void Add(void* fn, int exit) {
  if (!atomic_load_explicit(&recording, memory_order_relaxed)) return;
  const size_t at = atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (at >= kCapacity) return;
  if (threadId == 0) threadId = (int)syscall(SYS_gettid);
  records[at] = (Record){fn, threadId, exit};
}

NO_TRACE void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  Add(fn, 0);
}

NO_TRACE void __cyg_profile_func_exit(void* fn, void* site) {
  (void)site;
  Add(fn, 1);
}

NO_TRACE static void Dump(void) {
  const char* path = getenv("CALLTRACE_OUT");
  FILE* out = fopen(path != NULL ? path : "calltrace.txt", "w");
  if (out == NULL) return;
  size_t n = atomic_load(&count);
  if (n > kCapacity) n = kCapacity;
  fprintf(out, "pid %d\n", (int)getpid());
  for (size_t i = 0; i < n; ++i) {
    Dl_info info;
    if (dladdr(records[i].fn, &info) == 0 || info.dli_fname == NULL) continue;
    fprintf(out, "%d %c %s %lx\n", records[i].tid, records[i].exit ? 'x' : 'e', info.dli_fname,
            (unsigned long)((char*)records[i].fn - (char*)info.dli_fbase));
  }
  fclose(out);
}

NO_TRACE static void Toggle(int signo) {
  (void)signo;
  if (atomic_load(&recording)) {
    atomic_store(&recording, 0);
    Dump();
  } else {
    atomic_store(&count, 0);  /* each recording on its own */
    atomic_store(&recording, 1);
  }
}

NO_TRACE __attribute__((constructor)) static void Start(void) {
  records = calloc(kCapacity, sizeof(Record));
  signal(SIGUSR1, Toggle);
}
