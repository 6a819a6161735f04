#pragma once

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::testutil {

// A port on 127.0.0.1 where connection attempts hang, as they do towards an
// address that drops packets: its listener never accepts, and once its
// accept queue is full the kernel drops every further SYN, so a connect()
// neither succeeds nor fails until the client gives up.
class BlackHole {
 public:
  BlackHole() = default;
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // Listens and fills the accept queue until an attempt hangs.
  ::testing::AssertionResult Open();
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = -1;
  std::vector<int> fillers_;
};

}  // namespace kelvo::testutil
