#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "lifecycle/lifecycle.h"

namespace kelvo::task {

// Decides whether a task runs this time. Asked on the task's thread right
// before each run.
class Voter {
 public:
  virtual ~Voter() = default;
  virtual bool Vote() = 0;
};

// A voter made from a plain function.
class VoterFn : public Voter {
 public:
  explicit VoterFn(std::function<bool()> fn) : fn_(std::move(fn)) {}
  bool Vote() override { return fn_(); }

 private:
  std::function<bool()> fn_;
};

using VoterPtr = std::shared_ptr<Voter>;

// Voters that read the lifecycle at every vote: the app state is "RUNNING",
// the app state is "STARTUP_ERROR", the connection state is "CONNECTED".
VoterPtr WhenAppIsRunning(std::shared_ptr<const lifecycle::Lifecycle> lifecycle);
VoterPtr WhenAppEncounteredStartupError(std::shared_ptr<const lifecycle::Lifecycle> lifecycle);
VoterPtr WhenAppIsConnected(std::shared_ptr<const lifecycle::Lifecycle> lifecycle);
// Votes true when `voter` votes false.
VoterPtr WhenNot(VoterPtr voter);

// A piece of background work: a handler run once (interval 0) or at a fixed
// rate (positive interval) while every voter agrees. A negative interval is
// not valid; such a task runs once, like interval 0, and the manager logs an
// error about it.
struct Task {
  std::function<void()> handler;
  Duration duration{0};  // the interval; 0 runs once
  std::vector<VoterPtr> voters;

  // True when every voter votes true, asking them in order and stopping at
  // the first that votes false.
  bool Vote() const;
};

using Tasks = std::vector<Task>;

Task New(std::function<void()> handler, Duration interval, std::vector<VoterPtr> voters = {});

// Joins task lists into one, keeping their order.
Tasks Combine(std::initializer_list<Tasks> lists);

// Runs every task on a thread of its own from Start to Stop.
//
// A task with a positive interval runs at once when started and then on a
// fixed-rate schedule (start plus whole multiples of the interval). At most
// one tick is kept pending: after a run longer than the interval the next run
// follows at once and the ticks missed meanwhile are dropped. A run is never
// interrupted; an exception thrown by a handler or a voter is caught, logged
// and the task keeps its schedule.
//
// Start and Stop must not be called from the manager's own tasks; doing so
// fails instead of deadlocking.
class Manager {
 public:
  virtual ~Manager() = default;
  // Starts every task and returns without waiting for any run. Fails with
  // "task manager: cannot be started as it is already running".
  virtual Status Start() = 0;
  // Signals every task to end and returns once all task threads have ended,
  // including runs in progress. Fails with
  // "task manager: cannot be stopped as it is already not running".
  virtual Status Stop() = 0;
};

// A stopped manager of the given tasks. Destroying a running manager stops it.
std::unique_ptr<Manager> NewManager(Tasks tasks);

}  // namespace kelvo::task
