#include "testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testutil/time_scale.h"

extern char** environ;

namespace kelvo::testutil {
namespace {

// The words of KELVO_TEST_LAUNCHER, put before a child's own command line:
// a cross-built test starts the cross-built programs it runs through the
// emulator this way ("qemu-arm -L /"), as the build machine runs no foreign
// binary by itself.
std::vector<std::string> Launcher() {
  std::vector<std::string> words;
  const char* text = std::getenv("KELVO_TEST_LAUNCHER");
  if (text == nullptr) return words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

Process::Process(std::string binary, std::string work_dir, std::vector<std::string> env)
    : binary_(std::move(binary)), work_dir_(std::move(work_dir)), env_(std::move(env)) {}

Process::~Process() {
  if (Running()) ::kill(pid_, SIGKILL);
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
}

::testing::AssertionResult Process::Start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  }
  // The given variables first: the first of two entries with one name wins.
  std::vector<std::string> env_text = env_;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = Launcher();
  words.push_back(binary_);
  words.insert(words.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      if (!read_stdout_) ::dup2(null_fd, STDOUT_FILENO);
    }
    if (read_stdout_) ::dup2(fds[1], STDOUT_FILENO);
    if (::chdir(work_dir_.c_str()) != 0) _exit(126);
    // Only a bare name is looked up: execvpe would hand a binary of another
    // architecture to the shell.
    if (std::strchr(argv[0], '/') != nullptr) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      ::execvpe(argv[0], argv.data(), envp.data());
    }
    _exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
  waiter_ = std::thread([this, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::lock_guard lock(mu_);
    exit_code_ = code;
    changed_.notify_all();
  });
  return ::testing::AssertionSuccess();
}

void Process::ReadLoop(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  if (!pending.empty()) lines_.push_back(pending);
  output_ended_ = true;
  changed_.notify_all();
  ::close(fd);
}

::testing::AssertionResult Process::Signal(int signal) {
  if (!Running()) return ::testing::AssertionFailure() << "the process is not running";
  if (::kill(pid_, signal) != 0) {
    return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

bool Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, Scaled(timeout), [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  });
}

bool Process::WaitForLineCount(const std::string& text, int count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, Scaled(timeout), [&] {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
             return line.find(text) != std::string::npos;
           }) >= count;
  });
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The exit can be seen before the reader has taken the last lines out of
  // the pipe: wait for both, so that what the process wrote is all there.
  changed_.wait_for(lock, Scaled(timeout), [&] { return exit_code_.has_value() && output_ended_; });
  return exit_code_;
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Process::Output() const {
  std::string out;
  for (const auto& line : Lines()) out += line + "\n";
  return out;
}

bool Process::Running() const {
  std::lock_guard lock(mu_);
  return pid_ > 0 && !exit_code_.has_value();
}

}  // namespace kelvo::testutil
