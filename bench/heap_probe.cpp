// Loaded into a process with LD_PRELOAD by scripts/soak (SOAK_HEAP=1): a
// thread of its own writes glibc's count of the bytes in live allocations
// (mallinfo2: the arenas' bytes in use plus the blocks mapped on their own)
// to the file KELVO_HEAP_PROBE_FILE names, once a second, so that the soak
// reads it without stopping or signalling the process. Nothing happens
// without that variable. The thread blocks every signal, so that the
// process's own signal handling sees no difference, and allocates nothing
// in its loop.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_path[4096];
char g_tmp[4096 + 8];

void* Probe(void*) {
  char line[64];
  for (;;) {
    const struct mallinfo2 info = mallinfo2();
    const int n = std::snprintf(line, sizeof line, "%zu\n", info.uordblks + info.hblkhd);
    // Written aside and renamed, so that a reader never sees half a line.
    const int fd = open(g_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const bool whole = write(fd, line, static_cast<size_t>(n)) == n;
      close(fd);
      if (whole) rename(g_tmp, g_path);
    }
    sleep(1);
  }
  return nullptr;
}

__attribute__((constructor)) void StartProbe() {
  const char* path = std::getenv("KELVO_HEAP_PROBE_FILE");
  if (!path || !*path || std::strlen(path) >= sizeof g_path) return;
  std::strcpy(g_path, path);
  std::snprintf(g_tmp, sizeof g_tmp, "%s.tmp", g_path);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Probe, nullptr) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
