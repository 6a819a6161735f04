#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cmd/wiring.h"

int main() {
  // One allocator arena for every thread instead of up to eight per core:
  // the threads here mostly wait, and each extra arena kept about 100 KB of
  // freed memory resident for good (about a fifth of the private memory
  // with nine heaters). MALLOC_ARENA_MAX in the environment still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  // A peer that closes its end (the broker restarting, a cloud server) must
  // give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  int code = kelvo::cmd::Execute();
  // A connection check that the manifest request gave up waiting for may
  // still run on its own thread; ending here without static destructors
  // keeps it from meeting torn-down globals. Every log sink writes straight
  // through, so only stdio needs a flush.
  std::fflush(nullptr);
  std::_Exit(code);
}
