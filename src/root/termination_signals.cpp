#include "root/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace kelvo::root {
namespace {

// The pipe is made once and never closed, so the handler can never write
// into a descriptor that has been closed or reused.
std::atomic<int> signal_pipe_read{-1};
std::atomic<int> signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex install_mu;  // guards the three below
int instances = 0;
struct sigaction previous_int;
struct sigaction previous_term;

extern "C" void OnTerminationSignal(int signal_number) {
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  // Non-blocking: when the pipe is full, enough signals are waiting already.
  ssize_t ignored = write(signal_pipe_write.load(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

Error SystemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Called with install_mu held.
Status MakePipe() {
  if (signal_pipe_read.load() >= 0) return Ok();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SystemError("pipe"));
  signal_pipe_read.store(fds[0]);
  signal_pipe_write.store(fds[1]);
  return Ok();
}

// Called with install_mu held and no handler installed: signals that came
// while no instance was alive must not stop a later one.
void DrainPipe() {
  unsigned char buffer[64];
  while (read(signal_pipe_read.load(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

TerminationSignals::TerminationSignals() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    installed_ = Fail(SystemError("eventfd"));
    return;
  }
  std::lock_guard lock(install_mu);
  if (instances == 0) {
    if (auto made = MakePipe(); !made) {
      installed_ = made;
      return;
    }
    DrainPipe();
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, &previous_int) != 0) {
      installed_ = Fail(SystemError("sigaction"));
      return;
    }
    if (sigaction(SIGTERM, &action, &previous_term) != 0) {
      installed_ = Fail(SystemError("sigaction"));
      sigaction(SIGINT, &previous_int, nullptr);
      return;
    }
  }
  ++instances;
  registered_ = true;
}

TerminationSignals::~TerminationSignals() {
  if (registered_) {
    std::lock_guard lock(install_mu);
    if (--instances == 0) {
      sigaction(SIGINT, &previous_int, nullptr);
      sigaction(SIGTERM, &previous_term, nullptr);
    }
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool TerminationSignals::Wait() {
  if (!installed_) return false;
  pollfd fds[2] = {{signal_pipe_read.load(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & POLLIN) {
      unsigned char byte;
      // Another instance may have taken it first; then wait on.
      if (read(fds[0].fd, &byte, 1) == 1) return true;
    } else if (fds[0].revents != 0) {
      return false;
    }
  }
}

void TerminationSignals::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

}  // namespace kelvo::root
