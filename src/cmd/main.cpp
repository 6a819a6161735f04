#include <cstdio>
#include <cstdlib>

#include "cmd/wiring.h"

int main() {
  int code = kelvo::cmd::Execute();
  // A connection check that the manifest request gave up waiting for may
  // still run on its own thread; ending here without static destructors
  // keeps it from meeting torn-down globals. Every log sink writes straight
  // through, so only stdio needs a flush.
  std::fflush(nullptr);
  std::_Exit(code);
}
