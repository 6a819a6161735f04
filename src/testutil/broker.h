#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "testutil/temp_dir.h"

namespace kelvo::testutil {

// Picks a loopback TCP port that is free right now (the kernel's choice for
// port 0). Another process may still take it before it is used.
int FreeLoopbackPort();

// A real mosquitto broker on a free loopback port, run as a child process
// with its configuration and log in a temporary directory. The port is chosen
// at construction and kept across restarts. The broker asks the kernel to
// kill it when the thread that started it ends, so a crashed test leaves no
// broker behind.
class Broker {
 public:
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the broker and waits until its port accepts connections. When the
  // broker cannot listen and nobody was given the port yet (Uri(), Port()),
  // another free port is tried.
  ::testing::AssertionResult Start();
  // SIGTERM, then SIGKILL when it has not ended in time; waits for the exit.
  ::testing::AssertionResult Stop();
  // SIGKILL at once, as a crash would; waits for the exit.
  ::testing::AssertionResult Kill();
  // Kill() then Start() on the same port.
  ::testing::AssertionResult Restart();
  // SIGSTOP / SIGCONT: a paused broker keeps its connections open and
  // answers nothing, as a hung broker would.
  ::testing::AssertionResult Pause();
  ::testing::AssertionResult Resume();

  bool Running() const { return pid_ > 0; }
  int Port();
  // "tcp://127.0.0.1:PORT".
  std::string Uri();

  // Adds a TLS listener on a second free loopback port, which shows the
  // server certificate of Certificates() (signed by its CA, for 127.0.0.1 and
  // localhost). Call before Start().
  void EnableTls();
  // The TLS listener's port (ask after Start(), which may move the ports when
  // they are taken); -1 unless EnableTls() was called.
  int TlsPort() const { return tls_port_; }

  // The broker's log of the current (or last) run. The broker logs every
  // packet it receives, e.g. "Received SUBSCRIBE from <client id>" followed
  // by one line per topic with its QoS.
  std::string LogText() const;

 private:
  ::testing::AssertionResult StartOnce(bool& port_in_use);
  ::testing::AssertionResult WaitForExit(std::chrono::milliseconds timeout, bool& exited);

  TempDir dir_;
  int port_;
  int tls_port_ = -1;
  bool port_given_out_ = false;
  pid_t pid_ = -1;
  int run_ = 0;
};

}  // namespace kelvo::testutil
