#pragma once

#include "common/error.h"

namespace kelvo::root {

// Catches SIGINT and SIGTERM while at least one instance is alive.
//
// A handler is installed for both signals (rather than blocking them and
// waiting with sigwait): the service's other threads, such as the MQTT
// client's, exist before and do not block the signals, and a signal sent to
// the process may land on any of them. The handler only writes the signal's
// number into a process-wide pipe; instances take it from there. The first
// instance installs the handler, the last one restores the dispositions it
// found. Each signal is taken by one instance.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Success, or why signals cannot be caught (then Wait returns false at once).
  const Status& Installed() const { return installed_; }

  // Blocks until a termination signal arrives (true) or Wake is called
  // (false). Safe to call from one thread while another calls Wake.
  bool Wait();
  // Makes Wait return false, now or at its next call.
  void Wake();

 private:
  Status installed_;
  bool registered_ = false;
  int wake_fd_ = -1;
};

}  // namespace kelvo::root
