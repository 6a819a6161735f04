#include "bus/hand_over.h"

namespace kelvo::bus {

bool HandOver::Lead(int me, bool* took_over) {
  std::unique_lock lock(mu_);
  const bool took = leader_ != me && Follow(lock, me);
  if (took_over) *took_over = took;
  return !ended_;
}

bool HandOver::Leads(int me) {
  std::lock_guard lock(mu_);
  return !ended_ && leader_ == me;
}

bool HandOver::AwaitFollower(Duration timeout) {
  std::unique_lock lock(mu_);
  follower_cv_.wait_for(lock, timeout, [&] { return ended_ || followers_ > 0; });
  return !ended_ && followers_ > 0;
}

bool HandOver::Follow(std::unique_lock<std::mutex>& lock, int me) {
  ++followers_;
  follower_cv_.notify_all();
  // The leader's run seen at the start of a watch: when the same run is
  // still going at its end, it has taken too long.
  std::uint64_t seen = runs_started_;
  bool seen_running = in_run_[leader_];
  bool took = false;
  while (!ended_ && leader_ != me) {
    if (!watching_) {
      // Nothing runs: sleep until the leader starts a handler.
      cv_.wait(lock);
      seen = runs_started_;
      seen_running = in_run_[leader_];
      continue;
    }
    // While handlers keep running, look at the leader now and then instead
    // of being woken for each of them.
    const auto until = std::chrono::steady_clock::now() + take_over_after_;
    while (!ended_ && cv_.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (ended_) break;
    const bool running = in_run_[leader_];
    if (running && seen_running && runs_started_ == seen) {
      leader_ = me;
      took = true;
      break;
    }
    // A whole watch without a handler: sleep until the next one.
    if (!running && runs_started_ == seen) watching_ = false;
    seen = runs_started_;
    seen_running = running;
  }
  --followers_;
  return took;
}

bool HandOver::BeginRun(int me) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || leader_ != me || followers_ == 0) return false;
    in_run_[me] = true;
    ++runs_started_;
    wake = !watching_;
    watching_ = true;
  }
  if (wake) cv_.notify_one();
  return true;
}

bool HandOver::EndRun(int me) {
  std::lock_guard lock(mu_);
  in_run_[me] = false;
  return !ended_;
}

HandOver::Ended HandOver::End() {
  Ended out;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (int i = 0; i < kThreads; ++i) out.in_run[i] = in_run_[i];
  }
  cv_.notify_all();
  return out;
}

}  // namespace kelvo::bus
