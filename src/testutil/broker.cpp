/*
 * Runs a mosquitto process for tests with fork and exec, and controls it with signals. Start()
 * calls StartOnce(), which writes a configuration, forks, and then probes the listeners until they
 * answer, the child exits or the time is up. The shared state is pid_: it is positive from a
 * successful fork until waitpid() has collected the exit, and Running() rests on it. EnableTls()
 * has to come before Start(), because a run's configuration is written once, before its fork.
 */
#include "testutil/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/https_server.h"
#include "testutil/loopback.h"

namespace kelvo::testutil {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr std::chrono::milliseconds kStartTimeout{10000};
// Limits a single wait: Stop() may wait this long after SIGTERM and again after SIGKILL.
constexpr std::chrono::milliseconds kStopTimeout{5000};
// Includes the first try, so the ports are redrawn at most twice.
constexpr int kStartAttempts = 3;

// A completed connect() shows that something listens on the port; the connection is closed again
// without sending any MQTT.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Takes the raw status from waitpid(), not an exit code. A child whose execv() failed gives
// "exited with code 127".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
  return fmt::format("ended with status {}", status);
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  // getsockname() replaces the port 0 in addr with the one that bind() was given, in network byte
  // order.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // The port has to be released here, or the broker could not bind it.
  close(fd);
  return port;
}

Broker::Broker() : port_(FreeLoopbackPort()) {}

Broker::~Broker() {
  if (Running()) Stop();
}

int Broker::Port() {
  // From now on Start() keeps this port even when it is taken, since the caller may have stored
  // it. Uri() comes through here too.
  port_given_out_ = true;
  return port_;
}

std::string Broker::Uri() { return fmt::format("tcp://127.0.0.1:{}", Port()); }

void Broker::EnableTls() {
  Certificates();  // made now, so that a failure shows at the test's start
  // A positive tls_port_ makes StartOnce() write the second listener and wait for it as well.
  tls_port_ = FreeLoopbackPort();
}

// The file name carries the run number, so after Restart() this reads the new run's log, not the
// earlier one.
std::string Broker::LogText() const { return dir_.ReadFile(fmt::format("mosquitto-{}.log", run_)); }

::testing::AssertionResult Broker::Start() {
  if (Running()) return ::testing::AssertionFailure() << "broker already running";
  for (int attempt = 1;; ++attempt) {
    bool port_in_use = false;
    auto result = StartOnce(port_in_use);
    // Another try helps only when a port was taken and is still unknown to callers; other failures
    // are returned as they are, and so is that of the third attempt.
    if (result || !port_in_use || port_given_out_ || attempt >= kStartAttempts) return result;
    // Both ports are redrawn, as port_in_use does not tell which of the two was taken.
    port_ = FreeLoopbackPort();
    if (tls_port_ > 0) tls_port_ = FreeLoopbackPort();
  }
}

::testing::AssertionResult Broker::StartOnce(bool& port_in_use) {
  if (port_ <= 0) return ::testing::AssertionFailure() << "no free loopback port";
  // Raised before the names are built, so that a run's configuration, log and output share one
  // number and do not overwrite those of an earlier run.
  ++run_;
  std::string log_path = dir_.File(fmt::format("mosquitto-{}.log", run_));
  std::string out_name = fmt::format("mosquitto-{}.out", run_);
  // "user root" keeps a broker started by root from dropping to an account
  // that cannot write into the temporary directory.
  std::string config = fmt::format(
      "listener {} 127.0.0.1\n"
      "allow_anonymous true\n"
      "persistence false\n"
      "set_tcp_nodelay true\n"
      "log_dest file {}\n"
      "log_type all\n"
      "{}",
      port_, log_path, geteuid() == 0 ? "user root\n" : "");
  if (tls_port_ > 0) {
    const TestCertificates& certs = Certificates();
    config += fmt::format(
        "listener {} 127.0.0.1\n"
        "cafile {}\n"
        "certfile {}\n"
        "keyfile {}\n",
        tls_port_, certs.ca_file, certs.server_cert_file, certs.server_key_file);
  }
  std::string config_path = dir_.WriteFile(fmt::format("mosquitto-{}.conf", run_), config);

  int out_fd = open(dir_.File(out_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return ::testing::AssertionFailure() << "cannot open " << out_name;

  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = {"mosquitto", "-c", config_path};
  // These pointers lead into the strings of args, which must stay unchanged until execv(). The
  // closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    close(out_fd);
    return ::testing::AssertionFailure() << "fork failed: " << std::strerror(errno);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that ends after prctl(). If it ended before, the child
    // already has another parent, and it leaves here by itself.
    if (getppid() != parent) _exit(126);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // The copies made by dup2() stay open across exec, while out_fd itself is closed by its
    // O_CLOEXEC flag.
    dup2(out_fd, STDOUT_FILENO);
    dup2(out_fd, STDERR_FILENO);
    execv(kMosquitto, argv.data());
    // Reached when execv() failed. Unlike exit(), _exit() runs no exit handlers and flushes no
    // stdio buffers copied from the test process.
    _exit(127);
  }
  close(out_fd);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once it returns the pid the child is reaped, and pid_
    // must be cleared because the kernel may reuse that number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string output =
          dir_.ReadFile(out_name) + dir_.ReadFile(fmt::format("mosquitto-{}.log", run_));
      port_in_use = output.find("Address already in use") != std::string::npos;
      return ::testing::AssertionFailure()
             << "mosquitto on port " << port_ << " " << ExitText(status) << ": " << output;
    }
    if (Accepts(port_) && (tls_port_ <= 0 || Accepts(tls_port_))) {
      return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      bool exited = false;
      kill(pid_, SIGKILL);
      // Collects the killed child and clears pid_, so that a later Start() does not report a
      // broker already running.
      WaitForExit(kStopTimeout, exited);
      return ::testing::AssertionFailure() << "mosquitto did not accept connections on port "
                                           << port_ << " within " << kStartTimeout.count() << " ms";
    }
    // The broker is another process and tells us nothing when it is ready:
    // try the port again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult Broker::WaitForExit(std::chrono::milliseconds timeout, bool& exited) {
  // When the wait times out, `exited` stays false and pid_ is kept, so the caller can still send a
  // stronger signal.
  exited = false;
  if (pid_ <= 0) {
    exited = true;
    return ::testing::AssertionSuccess();
  }
  // A pidfd becomes readable when its process ends, so poll() can sleep until then without reaping
  // the child.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready <= 0) return ::testing::AssertionFailure() << "broker did not end in time";
  } else {
    // Kernels without pidfd: look again until the deadline.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "broker did not end in time";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exited = true;
    return ::testing::AssertionSuccess();
  }
  int status = 0;
  // The process has ended by now, so this waitpid() has just the exit status left to collect.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  exited = true;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Broker::Stop() {
  if (!Running()) return ::testing::AssertionSuccess();
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused broker acts on SIGTERM only once resumed
  bool exited = false;
  WaitForExit(kStopTimeout, exited);
  if (exited) return ::testing::AssertionSuccess();
  kill(pid_, SIGKILL);
  return WaitForExit(kStopTimeout, exited);
}

::testing::AssertionResult Broker::Kill() {
  if (!Running()) return ::testing::AssertionFailure() << "broker not running";
  // SIGKILL also ends a stopped process, so Restart() works on a paused broker without a SIGCONT.
  kill(pid_, SIGKILL);
  bool exited = false;
  return WaitForExit(kStopTimeout, exited);
}

::testing::AssertionResult Broker::Pause() {
  if (!Running()) return ::testing::AssertionFailure() << "broker not running";
  // pid_ stays set, so a paused broker still counts as running. The kernel goes on completing TCP
  // connects while the listener's queue has room.
  if (kill(pid_, SIGSTOP) != 0) return ::testing::AssertionFailure() << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Broker::Resume() {
  if (!Running()) return ::testing::AssertionFailure() << "broker not running";
  if (kill(pid_, SIGCONT) != 0) return ::testing::AssertionFailure() << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Broker::Restart() {
  if (Running()) {
    auto killed = Kill();
    if (!killed) return killed;
  }
  port_given_out_ = true;  // clients know this port: it must not change
  return Start();
}

}  // namespace kelvo::testutil
