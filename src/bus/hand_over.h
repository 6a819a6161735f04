#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/duration.h"

namespace kelvo::bus {

// Two network threads share the connection: one leads (reads, writes, keeps
// the connection alive), the other follows. The leader may run a consumer's
// handler on the thread that read the message only while the follower
// stands by; when the handler is still running after `take_over_after`, the
// follower becomes the leader, and the old leader follows once its handler
// is done. So a slow handler delays the connection by that limit at most,
// and a fast one costs no thread switch.
//
// Ordering rule: everything here changes under mu_ alone, and no other lock
// is taken while it is held; a thread holds none of it while it runs a
// handler.
class HandOver {
 public:
  static constexpr int kThreads = 2;

  explicit HandOver(Duration take_over_after = std::chrono::milliseconds(2))
      : take_over_after_(take_over_after) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Waits until thread `me` leads; false once End() was called. With
  // `took_over`, says whether `me` has just taken the connection over from a
  // leader held up by a run.
  bool Lead(int me, bool* took_over = nullptr);
  // Asked by the leader before it may run a handler: true when the follower
  // stands by, and thread `me` then counts as running one until EndRun().
  bool BeginRun(int me);
  // Ends the run. False when End() came meanwhile: the thread was left to
  // finish its handler and must touch nothing of its owner any more.
  bool EndRun(int me);
  // Ends both threads' work; says which of them are inside a run (they are
  // left to finish it; the others can be joined).
  struct Ended {
    bool in_run[kThreads] = {};
  };
  Ended End();

  // Whether thread `me` leads now.
  bool Leads(int me);

  // Waits up to `timeout` until a follower stands by, so that the leader may
  // run a handler; whether one does (false once End() was called).
  bool AwaitFollower(Duration timeout);

 private:
  // Waits, with mu_ held, until this thread leads or End() is called;
  // whether it took over from a leader in a run.
  bool Follow(std::unique_lock<std::mutex>& lock, int me);

  const Duration take_over_after_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable follower_cv_;  // a follower came to stand by
  int leader_ = 0;
  int followers_ = 0;      // threads standing by to take over
  bool watching_ = false;  // a follower looks at the leader without being woken
  bool in_run_[kThreads] = {};
  std::uint64_t runs_started_ = 0;
  bool ended_ = false;
};

}  // namespace kelvo::bus
