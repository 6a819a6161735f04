/*
 * Keeps idle connections and TLS sessions between exchanges, each kind in a map by origin behind
 * its own mutex. Put cuts a connection loose from the finished exchange and files it; Take moves
 * it out again, so ownership passes to the caller. Both sweep out expired connections first, and
 * what they remove is destroyed only after the lock is released.
 */
#include "http/connection.h"

#include <utility>

namespace kelvo::http::detail {
namespace {

// What a stream kept aside is bound to until its next exchange rebinds it.
const Deadline& NoDeadline() {
  static const Deadline none(Duration::zero());
  return none;
}

}  // namespace

std::unique_ptr<Connection> ConnectionPool::Take(const std::string& origin, Clock::time_point now) {
  // Connections are closed (close_notify may go out) after the lock is
  // released.
  std::vector<std::unique_ptr<Connection>> closing;
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    TakeExpired(now, closing);
    if (auto it = idle_.find(origin); it != idle_.end()) {
      connection = std::move(it->second);
      idle_.erase(it);
    }
  }
  // Checked outside the lock, as the connection has already left the map and belongs to this call.
  if (connection && !connection->QuietIdle()) connection.reset();
  return connection;
}

void ConnectionPool::Put(const std::string& origin, std::unique_ptr<Connection> connection,
                         Clock::time_point now) {
  // The exchange's own deadline may be gone before the connection is used again.
  connection->plain.Rebind(NoDeadline());
  if (connection->tls) connection->tls->Rebind(NoDeadline());
  connection->idle_since = now;
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(mu_);
  TakeExpired(now, closing);
  std::unique_ptr<Connection>& slot = idle_[origin];
  // For a new origin the slot was null, and a null in `closing` does no harm.
  closing.push_back(std::exchange(slot, std::move(connection)));
  // `closing` goes after the lock: it was declared first.
}

size_t ConnectionPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ConnectionPool::TakeExpired(Clock::time_point now,
                                 std::vector<std::unique_ptr<Connection>>& closing) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    // Idle for exactly the limit counts as expired.
    if (now - it->second->idle_since >= keep_idle_) {
      closing.push_back(std::move(it->second));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

Session TlsSessions::Take(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(origin);
  if (it == sessions_.end()) return nullptr;
  Session session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

void TlsSessions::Keep(const std::string& origin, Session session) {
  // A null must not replace a session already kept.
  if (!session) return;
  std::lock_guard lock(mu_);
  if (!sessions_.contains(origin) && sessions_.size() >= kMaxOrigins) {
    // Drops the first origin in key order, not the oldest. Replacing a known origin's session
    // pushes nothing out.
    sessions_.erase(sessions_.begin());
  }
  sessions_[origin] = std::move(session);
}

}  // namespace kelvo::http::detail
