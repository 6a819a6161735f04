/*
 * Holds the program's settings in one record, converts it to and from JSON, and guards it with a
 * reader-writer lock. Getters copy values out under the shared lock; setters check their value
 * where a rule exists, then change the record, stamp the time and save under the exclusive lock.
 * Durations and the token expiry are kept as text and parsed on each read, with a fallback for
 * text that does not parse. A counter moves on with every change of the tokens, so that a caller
 * who obtained new ones from an older set can be refused.
 */
#include "internal/config/config.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "http/url.h"
#include "storage/json_members.h"

namespace kelvo::internal::config {
namespace {

constexpr std::string_view kRecordName = "Config";

// The tick of the system clock differs between platforms, so it is converted to nanoseconds. This
// clock serves when the options bring none.
TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "configured_at": local time without fractional seconds.
std::string FormatConfiguredAt(TimePoint now) {
  // The fraction is cut before the offset is looked up, so time and offset belong to the same
  // instant: 12:00:00.9 is written as 12:00:00.
  const TimePoint whole = std::chrono::floor<std::chrono::seconds>(now);
  return FormatTimeNanos(whole, LocalOffset(whole));
}

// A duration setting that must be at least `min` (or above zero when
// `min` is zero), and at most `max` when one is given.
Status CheckDuration(std::string_view key, Duration d, std::optional<Duration> min,
                     std::optional<Duration> max = std::nullopt) {
  // A minimum of zero is a strict bound, so 0s is refused, whereas any other minimum accepts the
  // bound itself. Without a minimum both lower checks are skipped.
  if (min && *min == Duration::zero() && d <= Duration::zero()) {
    return Fail(Errorf("config: {} must be positive, got {}", key, FormatDuration(d)));
  }
  if (min && d < *min) {
    return Fail(Errorf("config: {} must be at least {}, got {}", key, FormatDuration(*min),
                       FormatDuration(d)));
  }
  if (max && d > *max) {
    return Fail(Errorf("config: {} must be at most {}, got {}", key, FormatDuration(*max),
                       FormatDuration(d)));
  }
  return Ok();
}

// The API address carries the account's tokens in every request: only an
// absolute https address without user information is taken.
Status CheckApiUrl(std::string_view url) {
  auto parsed = http::ParseUrl(url);
  if (!parsed) return Fail("config: invalid my_uplink_url", parsed.error());
  // The message below quotes just the scheme, not the rest of the address.
  if (parsed->scheme != "https") {
    return Fail(
        Errorf("config: my_uplink_url must be an https address, not \"{}\"", parsed->scheme));
  }
  return Ok();
}

}  // namespace

// Takes no lock, so a caller with the shared record must hold one, as WriteModel does.
void Config::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  WriteMembers(w);
  w.Key("selected_devices");
  // A selection that was never given is written like an empty one; after saving, the two can no
  // longer be told apart.
  storage::WriteStrings(w, selected_devices.value_or(std::vector<std::string>{}));
  w.Key("manifest_timeout").String(manifest_timeout);
  w.Key("polling_interval").String(polling_interval);
  w.Key("ping_interval").String(ping_interval);
  w.Key("my_uplink_backoff").String(my_uplink_backoff);
  w.Key("my_uplink_url").String(my_uplink_url);
  w.Key("my_uplink_client_id").String(my_uplink_client_id);
  w.Key("my_uplink_access_token").String(my_uplink_access_token);
  w.Key("my_uplink_refresh_token").String(my_uplink_refresh_token);
  w.Key("my_uplink_token_expiry").String(my_uplink_token_expiry);
  w.EndObject();
}

// If the common members fail to read, the function returns before touching its own. Durations are
// not checked for range here: an unusable one is taken as it is, and the getters fall back to the
// default.
Status Config::ReadJson(const nlohmann::json& j) {
  if (auto status = ReadMembers(j, kRecordName); !status) return status;
  storage::MemberReader r(j, kRecordName);
  r.Read("selected_devices", selected_devices)
      .Read("manifest_timeout", manifest_timeout)
      .Read("polling_interval", polling_interval)
      .Read("ping_interval", ping_interval)
      .Read("my_uplink_backoff", my_uplink_backoff)
      .Read("my_uplink_url", my_uplink_url)
      .Read("my_uplink_client_id", my_uplink_client_id)
      .Read("my_uplink_access_token", my_uplink_access_token)
      .Read("my_uplink_refresh_token", my_uplink_refresh_token)
      .Read("my_uplink_token_expiry", my_uplink_token_expiry);
  return r.Finish();
}

std::string FormatTokenExpiry(TimePoint expires_at) {
  // The zero time has no zone of its own; it is written in UTC.
  if (IsZero(expires_at)) return FormatTimeNanos(expires_at, std::chrono::seconds(0));
  // Other instants are written with the local offset, which lets the parser recover the same
  // instant later.
  return FormatTimeNanosLocal(expires_at);
}

// The record must have its directories before the storage is built on it, hence the lambda.
// Members are initialised in the order of their declaration, so config_ has to be declared ahead
// of store_.
Service::Service(std::string work_dir, ServiceOptions options)
    : config_([&] {
        auto config = std::make_shared<Config>();
        config->config_dir = work_dir;
        config->work_dir = work_dir;
        return config;
      }()),
      store_(bootstrap::NewStorage(config_, work_dir)),
      now_(options.now ? std::move(options.now) : SystemNow) {}

// Loading writes into the record and therefore needs the exclusive lock. The counter moves even if
// loading fails, so tokens read earlier no longer count as current.
Status Service::Load() {
  std::unique_lock lock(lock_);
  ++credentials_version_;
  return store_->Load();
}

Status Service::Save() {
  std::shared_lock lock(lock_);
  return store_->Save();
}

Status Service::Reset() {
  std::unique_lock lock(lock_);
  // A token refresh that started before the reset now holds an old version, so
  // SetMyUplinkCredentialsIf will not bring the tokens back.
  ++credentials_version_;
  // The defaults are read over the record, keeping members they do not
  // name; the account's tokens must not outlive a reset that way.
  config_->my_uplink_access_token.clear();
  config_->my_uplink_refresh_token.clear();
  config_->my_uplink_token_expiry.clear();
  return store_->Reset();
}

// Hands out the live record, and access through it does not take lock_. Snapshot gives a copy made
// under the lock instead.
std::shared_ptr<storage::JsonModel> Service::Model() const { return config_; }

Config Service::Snapshot() const {
  std::shared_lock lock(lock_);
  return *config_;
}

void Service::WriteModel(JsonWriter& w) const {
  std::shared_lock lock(lock_);
  config_->WriteJson(w);
}

std::shared_ptr<Config> Service::Factory() const { return std::make_shared<Config>(); }

std::string Service::GetLogLevel() const {
  std::shared_lock lock(lock_);
  return config_->log_level;
}

// The member pointer selects which text to parse. A value out of range is not moved to the nearest
// bound but replaced by the fallback: a manifest time-out of "0s" gives the default, and so does
// one above the maximum.
Duration Service::GetDuration(const std::string Config::*member, Duration fallback,
                              std::optional<Duration> min, std::optional<Duration> max) const {
  std::shared_lock lock(lock_);
  auto d = ParseDuration((*config_).*member);
  if (!d) return fallback;
  // The key is empty because the message is dropped; only the verdict counts.
  if (!CheckDuration("", *d, min, max)) return fallback;
  return *d;
}

Duration Service::GetManifestTimeout() const {
  return GetDuration(&Config::manifest_timeout, kDefaultManifestTimeout, Duration::zero(),
                     kMaxManifestTimeout);
}

Duration Service::GetPollingInterval() const {
  return GetDuration(&Config::polling_interval, kDefaultPollingInterval, kMinPollingInterval,
                     std::nullopt);
}

Duration Service::GetPingInterval() const {
  return GetDuration(&Config::ping_interval, kDefaultPingInterval, kMinPingInterval, std::nullopt);
}

// There is no minimum, so a stored "0s" is returned as zero and not replaced by the default.
Duration Service::GetMyUplinkBackoff() const {
  return GetDuration(&Config::my_uplink_backoff, kDefaultMyUplinkBackoff, std::nullopt,
                     kMaxMyUplinkBackoff);
}

std::string Service::GetMyUplinkURL() const {
  std::shared_lock lock(lock_);
  return config_->my_uplink_url;
}

std::string Service::GetMyUplinkClientID() const {
  std::shared_lock lock(lock_);
  return config_->my_uplink_client_id;
}

std::string Service::GetMyUplinkAccessToken() const {
  std::shared_lock lock(lock_);
  return config_->my_uplink_access_token;
}

std::string Service::GetMyUplinkRefreshToken() const {
  std::shared_lock lock(lock_);
  return config_->my_uplink_refresh_token;
}

TimePoint Service::GetMyUplinkTokenExpiresAt() const {
  std::shared_lock lock(lock_);
  TimePoint t = ZeroTime();
  // The zero time is returned afresh, so the result does not depend on what a failed parse left in
  // t.
  if (!ParseRfc3339(config_->my_uplink_token_expiry, t)) return ZeroTime();
  return t;
}

std::vector<std::string> Service::GetSelectedDevices() const {
  std::shared_lock lock(lock_);
  return config_->selected_devices.value_or(std::vector<std::string>{});
}

// The callback runs with the exclusive lock held: it must work on the record it is given and not
// call this service, which would lock again on the same thread. If saving fails, the error is
// returned but the change stays in memory.
Status Service::Update(const std::function<void(Config&)>& change) {
  std::unique_lock lock(lock_);
  config_->configured_at = FormatConfiguredAt(now_());
  change(*config_);
  return store_->Save();
}

Status Service::UpdateCredentials(const std::function<void(Config&)>& change) {
  return Update([&](Config& c) {
    // Counting inside the callback puts the new version and the new tokens under the same lock, so
    // no reader sees one without the other.
    ++credentials_version_;
    change(c);
  });
}

Status Service::SetLogLevel(std::string level) {
  return Update([&](Config& c) { c.log_level = std::move(level); });
}

Status Service::SetManifestTimeout(Duration d) {
  // The check comes before Update, so a refused value leaves the record, its time stamp and the
  // file untouched.
  if (auto ok = CheckDuration("manifest_timeout", d, Duration::zero(), kMaxManifestTimeout); !ok) {
    return ok;
  }
  return Update([&](Config& c) { c.manifest_timeout = FormatDuration(d); });
}

Status Service::SetPollingInterval(Duration d) {
  if (auto ok = CheckDuration("polling_interval", d, kMinPollingInterval); !ok) return ok;
  return Update([&](Config& c) { c.polling_interval = FormatDuration(d); });
}

Status Service::SetPingInterval(Duration d) {
  if (auto ok = CheckDuration("ping_interval", d, kMinPingInterval); !ok) return ok;
  return Update([&](Config& c) { c.ping_interval = FormatDuration(d); });
}

Status Service::SetMyUplinkBackoff(Duration d) {
  if (auto ok = CheckDuration("my_uplink_backoff", d, std::nullopt, kMaxMyUplinkBackoff); !ok) {
    return ok;
  }
  return Update([&](Config& c) { c.my_uplink_backoff = FormatDuration(d); });
}

Status Service::SetMyUplinkURL(std::string url) {
  if (auto ok = CheckApiUrl(url); !ok) return ok;
  return Update([&](Config& c) { c.my_uplink_url = std::move(url); });
}

Status Service::SetMyUplinkClientID(std::string client_id) {
  return Update([&](Config& c) { c.my_uplink_client_id = std::move(client_id); });
}

Status Service::SetMyUplinkAccessToken(std::string token) {
  return UpdateCredentials([&](Config& c) { c.my_uplink_access_token = std::move(token); });
}

Status Service::SetMyUplinkRefreshToken(std::string token) {
  return UpdateCredentials([&](Config& c) { c.my_uplink_refresh_token = std::move(token); });
}

Status Service::SetMyUplinkTokenExpiresAt(TimePoint expires_at) {
  return UpdateCredentials(
      [&](Config& c) { c.my_uplink_token_expiry = FormatTokenExpiry(expires_at); });
}

// No value clears the selection here. A caller for whom it means "unchanged" has to skip the call.
Status Service::SetSelectedDevices(std::optional<std::vector<std::string>> devices) {
  return Update([&](Config& c) {
    c.selected_devices = devices ? std::move(*devices) : std::vector<std::string>{};
  });
}

// Sets all three under one lock with one save. With the single setters a reader could see the new
// access token beside the old refresh token.
Status Service::SetMyUplinkCredentials(std::string access_token, std::string refresh_token,
                                       TimePoint expires_at) {
  return UpdateCredentials([&](Config& c) {
    c.my_uplink_access_token = std::move(access_token);
    c.my_uplink_refresh_token = std::move(refresh_token);
    c.my_uplink_token_expiry = FormatTokenExpiry(expires_at);
  });
}

// The tokens and their version are copied under one lock, so they belong together. The version is
// what SetMyUplinkCredentialsIf expects back.
Service::Credentials Service::GetMyUplinkCredentials() const {
  std::shared_lock lock(lock_);
  Credentials out{.access_token = config_->my_uplink_access_token,
                  .refresh_token = config_->my_uplink_refresh_token,
                  .expires_at = ZeroTime(),
                  .version = credentials_version_};
  if (!ParseRfc3339(config_->my_uplink_token_expiry, out.expires_at)) out.expires_at = ZeroTime();
  return out;
}

// Stores the tokens only if nobody changed them since the version was read. If a caller read
// version 7 and a logout made it 8, the result is false and nothing is stored. An error means that
// saving failed; by then the record already holds the new tokens and the counter has moved.
Result<bool> Service::SetMyUplinkCredentialsIf(uint64_t version, std::string access_token,
                                               std::string refresh_token, TimePoint expires_at) {
  std::unique_lock lock(lock_);
  if (version != credentials_version_) return false;
  ++credentials_version_;
  // Update's steps are repeated here because Update takes the lock itself, while the comparison
  // and the change must happen under a single hold of it.
  config_->configured_at = FormatConfiguredAt(now_());
  config_->my_uplink_access_token = std::move(access_token);
  config_->my_uplink_refresh_token = std::move(refresh_token);
  config_->my_uplink_token_expiry = FormatTokenExpiry(expires_at);
  if (auto saved = store_->Save(); !saved) return std::unexpected(saved.error());
  return true;
}

std::shared_ptr<Service> NewConfigService(std::string work_dir, ServiceOptions options) {
  return std::make_shared<Service>(std::move(work_dir), std::move(options));
}

}  // namespace kelvo::internal::config
