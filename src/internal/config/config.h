#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/default.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "storage/storage.h"

// The program's settings and the credentials of the user's myUplink account.
namespace kelvo::internal::config {

// What the duration getters return when the stored text is empty or does not
// parse.
inline constexpr Duration kDefaultManifestTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultPollingInterval = std::chrono::seconds(30);
inline constexpr Duration kDefaultPingInterval = std::chrono::minutes(15);
inline constexpr Duration kDefaultMyUplinkBackoff = std::chrono::seconds(1);
// The shortest polling and ping intervals taken: shorter ones would make
// every report a cloud request.
inline constexpr Duration kMinPollingInterval = std::chrono::seconds(1);
inline constexpr Duration kMinPingInterval = std::chrono::seconds(1);
// The longest manifest time-out and pause after a write taken: the manifest
// request holds a router worker while it waits, and the pause runs under a
// heater service's lock on one, so longer ones would let a few commands hold
// every worker (and the process's stop) for as long.
inline constexpr Duration kMaxManifestTimeout = std::chrono::minutes(1);
inline constexpr Duration kMaxMyUplinkBackoff = std::chrono::seconds(30);

// The record kept in "config.json": the shared members of Default, then the
// members below, written in that order. Durations are kept as duration text
// and the token expiry as RFC 3339 text, exactly as the file holds them; the
// Service's getters parse them. Not synchronised: the Service guards it.
class Config : public bootstrap::Default {
 public:
  // "selected_devices": absent (nullopt) when a decoded JSON object does not
  // name the key, so that "not given" and "given as []" differ. Always
  // written as a list, [] when absent.
  std::optional<std::vector<std::string>> selected_devices;
  std::string manifest_timeout;         // "manifest_timeout"
  std::string polling_interval;         // "polling_interval"
  std::string ping_interval;            // "ping_interval"
  std::string my_uplink_backoff;        // "my_uplink_backoff"
  std::string my_uplink_url;            // "my_uplink_url"
  std::string my_uplink_client_id;      // "my_uplink_client_id"
  std::string my_uplink_access_token;   // "my_uplink_access_token"
  std::string my_uplink_refresh_token;  // "my_uplink_refresh_token"
  std::string my_uplink_token_expiry;   // "my_uplink_token_expiry"

  void WriteJson(JsonWriter& w) const override;
  Status ReadJson(const nlohmann::json& j) override;
};

// Settings of the Service that tests replace.
struct ServiceOptions {
  // The wall clock that stamps "configured_at".
  std::function<TimePoint()> now;
};

// Owns the Config record and its file store ("config.json" with its defaults
// file, private: the files are written with permission bits 0600) and gives
// typed, thread-safe access to the members.
//
// Getters hold the read lock; setters hold the write lock across the change
// and the save that follows, so a save never writes a half-changed record.
// Lock order: callers that hold a lock of their own (the myUplink client
// holds its lock across a token renewal) take it before this service's lock;
// this service takes the store's lock inside its own and calls out to
// nothing else while holding it.
//
// The Service is itself the configuration's Storage, so it can be handed to
// whatever reports or reloads the whole record.
class Service : public storage::Storage {
 public:
  Service(std::string work_dir, ServiceOptions options = {});

  // Pass through to the store. Load and Reset decode into the shared record
  // (Reset first forgets the account's tokens, whatever the defaults name),
  // so they hold the write lock; Save holds the read lock.
  Status Load() override;
  Status Save() override;
  Status Reset() override;
  // The shared record (a Config). Takes no lock: read its members only
  // through the getters, or through Snapshot.
  std::shared_ptr<storage::JsonModel> Model() const override;
  // The same record, typed.
  std::shared_ptr<Config> Record() const { return config_; }
  // A copy of the record taken under the read lock.
  Config Snapshot() const;
  // Writes the record under the read lock.
  void WriteModel(JsonWriter& w) const override;

  // A new, empty record (no work directory, "selected_devices" absent) to
  // decode a received configuration into; it is never saved.
  std::shared_ptr<Config> Factory() const;

  // "log_level" as stored.
  std::string GetLogLevel() const;
  // Duration settings; an empty or unparsable text gives the fallback
  // (kDefault...), and so does a stored value that its setter would refuse:
  // a manifest time-out that is not positive or above kMaxManifestTimeout,
  // polling and ping intervals below kMinPollingInterval and
  // kMinPingInterval, a backoff above kMaxMyUplinkBackoff. A backoff of zero
  // or less is returned as stored (no pause).
  Duration GetManifestTimeout() const;
  Duration GetPollingInterval() const;
  Duration GetPingInterval() const;
  Duration GetMyUplinkBackoff() const;
  std::string GetMyUplinkURL() const;
  std::string GetMyUplinkClientID() const;
  std::string GetMyUplinkAccessToken() const;
  std::string GetMyUplinkRefreshToken() const;
  // The zero time when the stored text is empty or not RFC 3339.
  TimePoint GetMyUplinkTokenExpiresAt() const;
  // An empty list when the member is absent.
  std::vector<std::string> GetSelectedDevices() const;

  // Each setter stamps "configured_at" with the local time (RFC 3339, whole
  // seconds), sets its member and saves the whole record, returning the
  // store's result unchanged. The record keeps the new value when the save
  // fails; the next successful save writes it.
  //
  // A few values are refused before anything changes:
  //   config: manifest_timeout must be positive, got <duration>
  //   config: manifest_timeout must be at most 1m0s, got <duration>
  //   config: my_uplink_backoff must be at most 30s, got <duration>
  //   config: polling_interval must be at least 1s, got <duration>
  //   config: ping_interval must be at least 1s, got <duration>
  //   config: invalid my_uplink_url: <URL error, the address redacted>
  //   config: my_uplink_url must be an https address, not "<scheme>"
  Status SetLogLevel(std::string level);
  // Stored as duration text ("1m0s", "1.5s").
  Status SetManifestTimeout(Duration d);
  Status SetPollingInterval(Duration d);
  Status SetPingInterval(Duration d);
  Status SetMyUplinkBackoff(Duration d);
  // An absolute https address; a path is kept but not used.
  Status SetMyUplinkURL(std::string url);
  Status SetMyUplinkClientID(std::string client_id);
  Status SetMyUplinkAccessToken(std::string token);
  Status SetMyUplinkRefreshToken(std::string token);
  // Stored as RFC 3339 with up to nine fractional digits in the local offset
  // of that instant; the zero time as 0001-01-01T00:00:00Z.
  Status SetMyUplinkTokenExpiresAt(TimePoint expires_at);
  // No list (nullopt) stores an empty list.
  Status SetSelectedDevices(std::optional<std::vector<std::string>> devices);
  // The three token members together, with one save.
  Status SetMyUplinkCredentials(std::string access_token, std::string refresh_token,
                                TimePoint expires_at);

  // The account's credentials as one reading, with the version that
  // SetMyUplinkCredentialsIf compares. Every write of a token or the expiry,
  // every Load and every Reset makes a new version.
  struct Credentials {
    std::string access_token;
    std::string refresh_token;
    TimePoint expires_at;
    uint64_t version = 0;
  };
  Credentials GetMyUplinkCredentials() const;
  // Stores the three token members as SetMyUplinkCredentials does, but only
  // while the credentials are still those of `version`: a renewal that took
  // a while must not bring back tokens that a logout, a reset or a new login
  // replaced meanwhile. Returns false, changing and saving nothing, when they
  // were replaced; the store's error when the save fails.
  Result<bool> SetMyUplinkCredentialsIf(uint64_t version, std::string access_token,
                                        std::string refresh_token, TimePoint expires_at);

 private:
  // The parsed member, or `fallback` when it does not parse, is below `min`
  // (not above zero when `min` is zero) or above `max`.
  Duration GetDuration(const std::string Config::*member, Duration fallback,
                       std::optional<Duration> min, std::optional<Duration> max) const;
  // Runs `change` on the record and saves it, under the write lock.
  Status Update(const std::function<void(Config&)>& change);
  // The same for a change of the credentials, which makes a new version.
  Status UpdateCredentials(const std::function<void(Config&)>& change);

  const std::shared_ptr<Config> config_;
  const std::unique_ptr<storage::Storage> store_;
  std::function<TimePoint()> now_;
  // Guards the members of *config_. Taken after any lock of a caller and
  // before the store's own lock.
  mutable std::shared_mutex lock_;
  // The credentials' version (see GetMyUplinkCredentials); guarded by lock_.
  uint64_t credentials_version_ = 0;
};

// A Service for the work directory: its record's work_dir and config_dir are
// `work_dir`, its store keeps <work_dir>/data/config.json with the defaults
// <work_dir>/defaults/config.json. Nothing is read until Load.
std::shared_ptr<Service> NewConfigService(std::string work_dir, ServiceOptions options = {});

// The text that the setters store for an expiry.
std::string FormatTokenExpiry(TimePoint expires_at);

}  // namespace kelvo::internal::config
