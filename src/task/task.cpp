#include "task/task.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace kelvo::task {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait of a task thread. Waits for later ticks are split
// into such slices so that no deadline has to be passed to the system beyond
// what its time type can hold (32-bit time_t on the hub).
constexpr Duration kMaxWaitSlice = std::chrono::hours(24);

// The stop signal of one Start..Stop period, shared by its task threads.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

// The manager whose task runs on this thread, if any.
thread_local const void* current_manager = nullptr;

// One run: ask the voters, call the handler when they agree. Anything thrown
// is contained here so that the task keeps its schedule.
void Run(const Task& task) {
  std::string failure;
  try {
    if (task.Vote()) task.handler();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (const std::string& s) {
    failure = s;
  } catch (const char* s) {
    failure = s ? s : "";
  } catch (...) {
    failure = "unknown exception";
  }
  log::Error(fmt::format("task manager: panic occurred while running a task: {}", failure));
}

// Runs at once, then at every tick of a fixed-rate schedule from now, until
// the stop signal is given. A tick that falls due during a run stays pending;
// later ones are dropped.
void RunContinuously(const Task& task, StopSignal& stop) {
  const Duration interval = task.duration;
  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = SaturatingAdd(start, interval);
  Run(task);

  std::unique_lock lock(stop.mu);
  while (true) {
    Clock::time_point deadline = std::min(next_tick, SaturatingAdd(Clock::now(), kMaxWaitSlice));
    if (stop.cv.wait_until(lock, deadline, [&] { return stop.stopped; })) return;
    Clock::time_point now = Clock::now();
    if (now < next_tick) continue;
    // This run takes the tick of next_tick; the next one is the first tick
    // still to come.
    next_tick = SaturatingAdd(start, ((now - start) / interval + 1) * interval);
    lock.unlock();
    Run(task);
    lock.lock();
  }
}

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(Tasks tasks) : tasks_(std::move(tasks)) {}

  ~ManagerImpl() override {
    std::lock_guard lock(mu_);
    if (stop_) StopLocked();
  }

  Status Start() override {
    // A task of this manager runs, so the manager is running (or stopping,
    // with Stop holding the lock and waiting for this very task).
    if (current_manager == this) return Fail(kAlreadyRunning);
    std::lock_guard lock(mu_);
    if (stop_) return Fail(kAlreadyRunning);
    stop_ = std::make_shared<StopSignal>();
    threads_.reserve(tasks_.size());
    for (const Task& task : tasks_) {
      try {
        threads_.emplace_back([this, &task, stop = stop_] {
          NameThisThread("task");
          RunThread(task, *stop);
        });
      } catch (const std::system_error& e) {
        StopLocked();
        return Fail(fmt::format("task manager: cannot start a task thread: {}", e.what()));
      }
    }
    return Ok();
  }

  Status Stop() override {
    // Stop waits for every task thread, the caller's own included.
    if (current_manager == this) {
      return Fail("task manager: cannot be stopped from one of its own tasks");
    }
    std::lock_guard lock(mu_);
    if (!stop_) return Fail("task manager: cannot be stopped as it is already not running");
    StopLocked();
    return Ok();
  }

 private:
  static constexpr const char* kAlreadyRunning =
      "task manager: cannot be started as it is already running";

  void RunThread(const Task& task, StopSignal& stop) {
    current_manager = this;
    if (task.duration > Duration::zero()) {
      RunContinuously(task, stop);
      return;
    }
    if (task.duration < Duration::zero()) {
      log::Error(fmt::format("task manager: a task has the negative interval {}, it runs only once",
                             FormatDuration(task.duration)));
    }
    Run(task);
  }

  // Gives the stop signal and waits for every task thread. Called with mu_
  // held, which stays held for the whole wait.
  void StopLocked() {
    {
      std::lock_guard lock(stop_->mu);
      stop_->stopped = true;
    }
    stop_->cv.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    stop_.reset();
  }

  const Tasks tasks_;
  // Held across the whole of Start and Stop.
  std::mutex mu_;
  // The current stop signal; present exactly while the manager is running.
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::thread> threads_;
};

}  // namespace

bool Task::Vote() const {
  for (const VoterPtr& voter : voters) {
    if (!voter) throw std::logic_error("task voter is missing");
    if (!voter->Vote()) return false;
  }
  return true;
}

Task New(std::function<void()> handler, Duration interval, std::vector<VoterPtr> voters) {
  return Task{std::move(handler), interval, std::move(voters)};
}

Tasks Combine(std::initializer_list<Tasks> lists) {
  Tasks all;
  for (const Tasks& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

VoterPtr WhenAppIsRunning(std::shared_ptr<const lifecycle::Lifecycle> lifecycle) {
  return std::make_shared<VoterFn>(
      [lifecycle] { return lifecycle->AppState() == lifecycle::kAppStateRunning; });
}

VoterPtr WhenAppEncounteredStartupError(std::shared_ptr<const lifecycle::Lifecycle> lifecycle) {
  return std::make_shared<VoterFn>(
      [lifecycle] { return lifecycle->AppState() == lifecycle::kAppStateStartupError; });
}

VoterPtr WhenAppIsConnected(std::shared_ptr<const lifecycle::Lifecycle> lifecycle) {
  return std::make_shared<VoterFn>(
      [lifecycle] { return lifecycle->ConnectionState() == lifecycle::kConnectionStateConnected; });
}

VoterPtr WhenNot(VoterPtr voter) {
  return std::make_shared<VoterFn>([voter] {
    if (!voter) throw std::logic_error("task voter is missing");
    return !voter->Vote();
  });
}

std::unique_ptr<Manager> NewManager(Tasks tasks) {
  return std::make_unique<ManagerImpl>(std::move(tasks));
}

}  // namespace kelvo::task
