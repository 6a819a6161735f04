#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "root/root.h"

namespace kelvo::root {

// The root application behind App.
//
// Locks: lock_ is held by Start, Stop and Reset for their whole duration and
// guards running_; result_mu_ guards the waiters and is taken after lock_
// (never the other way round); reset_threads_mu_ guards reset_threads_ and is
// taken alone.
class AppImpl final : public App, public std::enable_shared_from_this<AppImpl> {
 public:
  AppImpl(std::shared_ptr<bus::MqttTransport> mqtt, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
          std::unique_ptr<task::Manager> task_manager, std::vector<std::string> topics,
          std::vector<std::shared_ptr<Service>> services,
          std::vector<std::shared_ptr<Resetter>> resetters);
  // Joins the factory-reset threads. A running app is not stopped.
  ~AppImpl() override;

  // Set once by the builder, before the app is handed out.
  void SetRouter(std::shared_ptr<router::Router> router) { router_ = std::move(router); }

  // Runs Reset on a thread of its own and returns at once: the reset stops
  // the router, which waits for the handler that calls this.
  void BeginReset();

  Status Reset() override;
  Status Run() override;
  Status Start() override;
  Status Stop() override;
  Status Wait() override;

 private:
  // One Wait or Run waiting for the next result handed over.
  struct Waiter {
    std::optional<Status> result;
  };

  Status DoStart();
  Status DoStop();
  Status DoReset();
  // Called with lock_ held: gives `result` to every registered waiter.
  void PassResult(const Status& result);
  // Called with lock_ held.
  void Register(Waiter& waiter);
  Status WaitFor(Waiter& waiter);
  void JoinResetThreads();

  const std::shared_ptr<bus::MqttTransport> mqtt_;
  const std::shared_ptr<lifecycle::Lifecycle> lifecycle_;  // none for a core app
  const std::unique_ptr<task::Manager> task_manager_;
  const std::vector<std::string> topics_;  // each topic once
  const std::vector<std::shared_ptr<Service>> services_;
  const std::vector<std::shared_ptr<Resetter>> resetters_;
  std::shared_ptr<router::Router> router_;

  std::mutex lock_;
  bool running_ = false;

  std::mutex result_mu_;
  std::condition_variable result_cv_;
  std::vector<Waiter*> waiters_;
  // When Run's termination signal came (guarded by result_mu_).
  std::optional<std::chrono::steady_clock::time_point> signalled_at_;

  std::mutex reset_threads_mu_;
  std::vector<std::thread> reset_threads_;
};

}  // namespace kelvo::root
