#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testutil {

// A child process for end-to-end tests: started in a working directory, its
// standard error (where the service logs) read line by line on a thread so
// that tests can wait for a line, and its exit collected. Killed with
// SIGKILL when the object goes while the child still runs. The binary is
// looked up in PATH when it has no slash, and started through the launcher
// that KELVO_TEST_LAUNCHER names, if any. Waits are stretched by
// TimeScale().
class Process {
 public:
  Process(std::string binary, std::string work_dir, std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Command-line arguments after the binary's name; standard output read
  // as well (into the same lines). Both take effect at Start.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  void ReadStdout(bool read) { read_stdout_ = read; }

  ::testing::AssertionResult Start();
  // Sends a signal to the child.
  ::testing::AssertionResult Signal(int signal);
  // Waits for a line of standard error that contains `text` (also lines seen
  // before the call).
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until at least `count` lines contain `text`.
  bool WaitForLineCount(const std::string& text, int count, std::chrono::milliseconds timeout);
  // The exit code, or nothing when the child has not ended in time. A child
  // ended by a signal gives 128 + the signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Every line of standard error so far.
  std::vector<std::string> Lines() const;
  std::string Output() const;
  bool Running() const;
  // The child's process ID once started.
  pid_t Pid() const { return pid_; }

 private:
  void ReadLoop(int fd);

  std::string binary_;
  std::string work_dir_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  bool read_stdout_ = false;
  pid_t pid_ = -1;
  std::thread reader_;
  std::thread waiter_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
  bool output_ended_ = false;  // the reader has seen the end of the output
};

}  // namespace kelvo::testutil
