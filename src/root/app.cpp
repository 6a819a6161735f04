#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <utility>

#include "bus/transport.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "root/app_impl.h"
#include "root/termination_signals.h"

namespace kelvo::root {
namespace {

// How long Run lets the stop after a termination signal take before it ends
// regardless.
constexpr Duration kStopGrace = std::chrono::seconds(3);

}  // namespace

std::vector<std::string> Deduplicate(const std::vector<std::string>& topics) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& topic : topics) {
    if (seen.insert(topic).second) out.push_back(topic);
  }
  return out;
}

AppImpl::AppImpl(std::shared_ptr<bus::MqttTransport> mqtt,
                 std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                 std::unique_ptr<task::Manager> task_manager, std::vector<std::string> topics,
                 std::vector<std::shared_ptr<Service>> services,
                 std::vector<std::shared_ptr<Resetter>> resetters)
    : mqtt_(std::move(mqtt)),
      lifecycle_(std::move(lifecycle)),
      task_manager_(std::move(task_manager)),
      topics_(Deduplicate(topics)),
      services_(std::move(services)),
      resetters_(std::move(resetters)) {}

AppImpl::~AppImpl() {
  // A reset thread holds the app while it runs, so the app can only go away
  // on such a thread after its reset, or once every reset thread is done.
  std::lock_guard lock(reset_threads_mu_);
  for (auto& thread : reset_threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

void AppImpl::BeginReset() {
  std::lock_guard lock(reset_threads_mu_);
  reset_threads_.emplace_back([self = shared_from_this()] {
    NameThisThread("reset");
    (void)self->Reset();
  });
}

void AppImpl::JoinResetThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(reset_threads_mu_);
    threads.swap(reset_threads_);
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

Status AppImpl::DoStart() {
  if (running_) return Ok();
  log::Info("application: starting the application");
  if (lifecycle_) lifecycle_->SetAppState(lifecycle::kAppStateStarting);

  if (auto status = mqtt_->Start(); !status) {
    return Fail("application: failed to start the MQTT broker", status.error());
  }
  for (const auto& service : services_) {
    if (auto status = service->Start(); !status) {
      return Fail("application: failed to start a service", status.error());
    }
  }
  if (auto status = router_->Start(); !status) {
    return Fail("application: failed to start the message router", status.error());
  }
  for (const auto& topic : topics_) {
    if (auto status = mqtt_->Subscribe(topic); !status) {
      return Fail(fmt::format("application: failed to subscribe to a topic {}", topic),
                  status.error());
    }
  }
  if (auto status = task_manager_->Start(); !status) {
    return Fail("application: failed to start the task manager", status.error());
  }
  log::Info("application: the application is started");
  running_ = true;
  return Ok();
}

Status AppImpl::DoStop() {
  if (!running_) return Ok();
  log::Info("application: stopping the application");
  if (lifecycle_) lifecycle_->SetAppState(lifecycle::kAppStateTerminating);

  if (auto status = task_manager_->Stop(); !status) {
    return Fail("application: failed to stop the task manager", status.error());
  }
  // An unsubscribe that cannot reach the broker must not keep the router
  // and the rest running: the stop goes on and the failure is logged.
  for (const auto& topic : topics_) {
    if (auto status = mqtt_->Unsubscribe(topic); !status) {
      log::Error(fmt::format("application: failed to unsubscribe to a topic {}", topic),
                 {{"error", status.error()}});
    }
  }
  if (auto status = router_->Stop(); !status) {
    return Fail("application: failed to stop the message router", status.error());
  }
  for (const auto& service : services_) {
    if (auto status = service->Stop(); !status) {
      return Fail("application: failed to stop a service", status.error());
    }
  }
  // The transport lets the client finish work in progress for 250 ms. A
  // failed disconnect leaves nothing of the app running, so the stop goes on.
  if (auto status = mqtt_->Stop(); !status) {
    log::Error("application: failed to disconnect the MQTT client", {{"error", status.error()}});
  }
  log::Info("application: the application is stopped");
  running_ = false;
  return Ok();
}

Status AppImpl::DoReset() {
  log::Info("application: performing factory reset of the application data");
  for (const auto& resetter : resetters_) {
    if (auto status = resetter->Reset(); !status) {
      return Fail("application: failed to factory reset application data", status.error());
    }
  }
  log::Info("application: factory reset of the application data is completed");
  return Ok();
}

void AppImpl::PassResult(const Status& result) {
  std::lock_guard lock(result_mu_);
  if (waiters_.empty()) return;
  for (Waiter* waiter : waiters_) waiter->result = result;
  waiters_.clear();
  result_cv_.notify_all();
}

void AppImpl::Register(Waiter& waiter) {
  std::lock_guard lock(result_mu_);
  waiters_.push_back(&waiter);
}

Status AppImpl::WaitFor(Waiter& waiter) {
  std::unique_lock lock(result_mu_);
  result_cv_.wait(lock, [&] { return waiter.result.has_value(); });
  return *waiter.result;
}

Status AppImpl::Start() {
  std::lock_guard lock(lock_);
  return DoStart();
}

Status AppImpl::Stop() {
  std::lock_guard lock(lock_);
  Status result = DoStop();
  PassResult(result);
  return result;
}

Status AppImpl::Reset() {
  std::lock_guard lock(lock_);
  if (auto stopped = DoStop(); !stopped) {
    log::Error(
        "application: failed to stop the application resetting, trying to reset the application "
        "regardless",
        {{"error", stopped.error()}});
  }
  Status result = DoReset();
  PassResult(result);
  return result;
}

Status AppImpl::Wait() {
  Waiter waiter;
  {
    std::lock_guard lock(lock_);
    if (!running_) return Ok();
    Register(waiter);
  }
  return WaitFor(waiter);
}

Status AppImpl::Run() {
  // Caught from before the start: a signal while the start still retries the
  // broker cuts the retries short and ends the run without an error.
  TerminationSignals signals;
  if (!signals.Installed()) {
    return Fail("application: failed to watch for termination signals",
                signals.Installed().error());
  }
  std::atomic<bool> signalled{false};
  std::thread signal_thread([this, &signals, &signalled] {
    NameThisThread("signals");
    if (!signals.Wait()) return;
    signalled = true;
    {
      std::lock_guard lock(result_mu_);
      signalled_at_ = std::chrono::steady_clock::now();
    }
    result_cv_.notify_all();
    // Nothing of Run's own is touched from here on: Run may have returned.
    mqtt_->CancelStart();
    (void)Stop();
  });
  auto finish = [&](Status result) {
    signals.Wake();
    signal_thread.join();
    JoinResetThreads();
    return result;
  };

  Waiter waiter;
  Status started;
  {
    std::lock_guard lock(lock_);
    started = DoStart();
    // Registered before the lock is let go: whatever stops the app from now
    // on hands its result to this run.
    if (started) Register(waiter);
  }
  // The signal thread may wait for the lock in Stop: it is free from here.
  if (!started) {
    if (!signalled) return finish(started);
    log::Info("application: start interrupted by a termination signal",
              {{"error", started.error()}});
    // The signal only cuts the connection attempts short, so the transport
    // is the one part that may have begun to run.
    (void)mqtt_->Stop();
    return finish(Ok());
  }
  // After a termination signal the stop has kStopGrace to end. What is still
  // in flight then (a handler or a task held by a cloud that does not answer)
  // is abandoned: the run ends, and with it the process; files are only ever
  // replaced whole, so nothing is left saved half-way.
  std::unique_lock lock(result_mu_);
  while (!waiter.result) {
    if (!signalled_at_) {
      result_cv_.wait(lock, [&] { return waiter.result || signalled_at_; });
      continue;
    }
    if (!result_cv_.wait_until(lock, *signalled_at_ + kStopGrace,
                               [&] { return waiter.result.has_value(); })) {
      std::erase(waiters_, &waiter);
      lock.unlock();
      log::Error(
          fmt::format("application: the stop did not end within {}, abandoning work in "
                      "progress",
                      FormatDuration(kStopGrace)));
      signal_thread.detach();
      return Ok();
    }
  }
  Status result = *waiter.result;
  lock.unlock();
  return finish(result);
}

}  // namespace kelvo::root
