#include "internal/config/config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"

namespace kelvo::internal::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

nlohmann::json ReadJsonFile(const std::string& path) {
  return nlohmann::json::parse(ReadFile(path), nullptr, /*allow_exceptions=*/false);
}

// The text after `prefix`, or the whole text when it does not begin so.
std::string Suffix(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// 2023-04-05T12:45:01Z plus `offset`.
TimePoint At(std::chrono::nanoseconds offset = 0ns) { return TimePoint(1680698701s) + offset; }

// Sets the process's time zone for the test's duration (POSIX TZ rules, so
// no zone database is needed).
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A work directory with a defaults file, a service over it and a clock that
// moves one second forward at every reading.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("defaults"));
    WriteDefaults(R"({"log_level": "info", "polling_interval": "30s"})");
    service_ = NewConfigService(dir_.Path(), ServiceOptions{[this] { return Now(); }});
  }

  TimePoint Now() { return At(std::chrono::seconds(ticks_++)); }

  void WriteDefaults(const std::string& json) { dir_.WriteFile("defaults/config.json", json); }
  void WriteData(const std::string& json) {
    std::filesystem::create_directories(dir_.File("data"));
    dir_.WriteFile("data/config.json", json);
  }
  std::string DataPath() const { return dir_.File("data/config.json"); }
  nlohmann::json Data() const { return ReadJsonFile(DataPath()); }
  void Load() { ASSERT_TRUE(service_->Load().has_value()); }

  testutil::TempDir dir_;
  std::atomic<int> ticks_ = 0;
  std::shared_ptr<Service> service_;
};

TEST_F(ConfigServiceTest, ShippedDefaultsLoadAndSaveByteForByte) {
  const std::string shipped = ReadFile(std::string(KELVO_BUILD_DEFAULTS_DIR) + "/config.json");
  ASSERT_FALSE(shipped.empty());
  WriteDefaults(shipped);
  Load();

  EXPECT_EQ(service_->GetLogLevel(), "info");
  EXPECT_EQ(service_->GetManifestTimeout(), 5s);
  EXPECT_EQ(service_->GetPollingInterval(), 30s);
  EXPECT_EQ(service_->GetPingInterval(), 15min);
  EXPECT_EQ(service_->GetMyUplinkBackoff(), 1s);
  EXPECT_EQ(service_->GetMyUplinkURL(), "https://api.myuplink.com");
  EXPECT_EQ(service_->GetMyUplinkAccessToken(), "");
  EXPECT_TRUE(IsZero(service_->GetMyUplinkTokenExpiresAt()));
  EXPECT_TRUE(service_->Record()->selected_devices.has_value());
  EXPECT_EQ(service_->Record()->work_dir, dir_.Path());
  EXPECT_EQ(service_->Record()->config_dir, dir_.Path());

  // The record writes its keys in the shipped file's order and layout, and
  // the data file is private.
  ASSERT_TRUE(service_->Save().has_value());
  EXPECT_EQ(ReadFile(DataPath()), shipped);
  struct stat st {};
  ASSERT_EQ(::stat(DataPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigServiceTest, DurationGettersFallBackOnlyForUnusableText) {
  struct Getter {
    const char* key;
    Duration (Service::*get)() const;
    Duration fallback;
    Duration max;  // longer spans fall back too
  };
  const std::vector<Getter> getters = {
      {"manifest_timeout", &Service::GetManifestTimeout, 5s, 1min},
      {"polling_interval", &Service::GetPollingInterval, 30s, Duration::max()},
      {"ping_interval", &Service::GetPingInterval, 15min, Duration::max()},
      {"my_uplink_backoff", &Service::GetMyUplinkBackoff, 1s, 30s},
  };
  struct Text {
    std::optional<std::string> text;  // nullopt: the key is missing
    std::optional<Duration> want;     // nullopt: the fallback
  };
  const std::vector<Text> texts = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"fast", std::nullopt},
      {"5", std::nullopt},
      {"10m", 10min},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
  };
  WriteDefaults("{}");
  for (const auto& g : getters) {
    for (const auto& t : texts) {
      nlohmann::json data = nlohmann::json::object();
      if (t.text) data[g.key] = *t.text;
      WriteData(data.dump());
      auto service = NewConfigService(dir_.Path());
      ASSERT_TRUE(service->Load().has_value());
      const Duration want = t.want && *t.want <= g.max ? *t.want : g.fallback;
      EXPECT_EQ(((*service).*g.get)(), want) << g.key << " = " << t.text.value_or("<missing>");
    }
  }
}

TEST_F(ConfigServiceTest, StoredValuesThatSettersRefuseFallBack) {
  const struct {
    const char* key;
    Duration (Service::*get)() const;
    const char* text;
    Duration want;
  } cases[] = {
      {"manifest_timeout", &Service::GetManifestTimeout, "0s", 5s},
      {"manifest_timeout", &Service::GetManifestTimeout, "-5s", 5s},
      {"manifest_timeout", &Service::GetManifestTimeout, "1ms", 1ms},
      {"polling_interval", &Service::GetPollingInterval, "999ms", 30s},
      {"polling_interval", &Service::GetPollingInterval, "0s", 30s},
      {"polling_interval", &Service::GetPollingInterval, "1s", 1s},
      {"ping_interval", &Service::GetPingInterval, "500ms", 15min},
      {"ping_interval", &Service::GetPingInterval, "-1h", 15min},
      {"ping_interval", &Service::GetPingInterval, "1s", 1s},
      // The pause after a write has no lower limit.
      {"my_uplink_backoff", &Service::GetMyUplinkBackoff, "0s", 0s},
      {"my_uplink_backoff", &Service::GetMyUplinkBackoff, "-5s", -5s},
      // Above the largest value taken, as if unset; the largest itself holds.
      {"my_uplink_backoff", &Service::GetMyUplinkBackoff, "30s", 30s},
      {"my_uplink_backoff", &Service::GetMyUplinkBackoff, "30.001s", 1s},
      {"my_uplink_backoff", &Service::GetMyUplinkBackoff, "2h", 1s},
      {"manifest_timeout", &Service::GetManifestTimeout, "1m0s", 1min},
      {"manifest_timeout", &Service::GetManifestTimeout, "1m0.001s", 5s},
      {"manifest_timeout", &Service::GetManifestTimeout, "2562047h", 5s},
  };
  WriteDefaults("{}");
  for (const auto& c : cases) {
    WriteData(nlohmann::json{{c.key, c.text}}.dump());
    auto service = NewConfigService(dir_.Path());
    ASSERT_TRUE(service->Load().has_value());
    EXPECT_EQ(((*service).*c.get)(), c.want) << c.key << " = " << c.text;
  }
}

TEST_F(ConfigServiceTest, SettersRefuseUnusableValuesAndChangeNothing) {
  const struct {
    const char* key;
    std::function<Status(Service&)> set;
    std::string error;
  } cases[] = {
      {"manifest_timeout", [](Service& s) { return s.SetManifestTimeout(0s); },
       "config: manifest_timeout must be positive, got 0s"},
      {"manifest_timeout", [](Service& s) { return s.SetManifestTimeout(-2s); },
       "config: manifest_timeout must be positive, got -2s"},
      {"polling_interval", [](Service& s) { return s.SetPollingInterval(999ms); },
       "config: polling_interval must be at least 1s, got 999ms"},
      {"polling_interval", [](Service& s) { return s.SetPollingInterval(-30s); },
       "config: polling_interval must be at least 1s, got -30s"},
      {"ping_interval", [](Service& s) { return s.SetPingInterval(0s); },
       "config: ping_interval must be at least 1s, got 0s"},
      {"manifest_timeout", [](Service& s) { return s.SetManifestTimeout(61s); },
       "config: manifest_timeout must be at most 1m0s, got 1m1s"},
      {"manifest_timeout", [](Service& s) { return s.SetManifestTimeout(Duration::max()); },
       "config: manifest_timeout must be at most 1m0s, got 2562047h47m16.854775807s"},
      {"my_uplink_backoff", [](Service& s) { return s.SetMyUplinkBackoff(2h); },
       "config: my_uplink_backoff must be at most 30s, got 2h0m0s"},
      {"my_uplink_url", [](Service& s) { return s.SetMyUplinkURL("http://api.example.com"); },
       "config: my_uplink_url must be an https address, not \"http\""},
      {"my_uplink_url", [](Service& s) { return s.SetMyUplinkURL(""); },
       "config: invalid my_uplink_url: url: cannot parse \"\": missing protocol scheme"},
      {"my_uplink_url",
       [](Service& s) { return s.SetMyUplinkURL("https://me:s3cret@api.example.com"); },
       "config: invalid my_uplink_url: url: cannot parse \"https://xxxxx:xxxxx@api.example.com\": "
       "user information is not allowed"},
  };
  WriteDefaults(R"({"manifest_timeout": "5s", "polling_interval": "30s",
      "ping_interval": "15m0s", "my_uplink_backoff": "1s",
      "my_uplink_url": "https://api.example.com"})");
  Load();
  for (const auto& c : cases) {
    auto status = c.set(*service_);
    ASSERT_FALSE(status.has_value()) << c.error;
    EXPECT_EQ(status.error().Text(), c.error);
  }
  // Nothing was written, not even the time of a change.
  EXPECT_FALSE(std::filesystem::exists(DataPath()));
  EXPECT_EQ(service_->Record()->configured_at, "");
  EXPECT_EQ(service_->GetManifestTimeout(), 5s);
  EXPECT_EQ(service_->GetPollingInterval(), 30s);
  EXPECT_EQ(service_->GetPingInterval(), 15min);
  EXPECT_EQ(service_->GetMyUplinkURL(), "https://api.example.com");
  EXPECT_EQ(service_->GetMyUplinkBackoff(), 1s);

  // The largest values taken.
  ASSERT_TRUE(service_->SetManifestTimeout(1min).has_value());
  ASSERT_TRUE(service_->SetMyUplinkBackoff(30s).has_value());
  EXPECT_EQ(Data()["manifest_timeout"], "1m0s");
  EXPECT_EQ(Data()["my_uplink_backoff"], "30s");

  // The smallest values taken.
  ASSERT_TRUE(service_->SetManifestTimeout(1ns).has_value());
  ASSERT_TRUE(service_->SetPollingInterval(1s).has_value());
  ASSERT_TRUE(service_->SetPingInterval(1s).has_value());
  ASSERT_TRUE(service_->SetMyUplinkURL("HTTPS://127.0.0.1:8443").has_value());
  auto data = Data();
  EXPECT_EQ(data["manifest_timeout"], "1ns");
  EXPECT_EQ(data["polling_interval"], "1s");
  EXPECT_EQ(data["ping_interval"], "1s");
  EXPECT_EQ(data["my_uplink_url"], "HTTPS://127.0.0.1:8443");
}

TEST_F(ConfigServiceTest, DurationSettersWriteDurationText) {
  struct Case {
    const char* key;
    Status (Service::*set)(Duration);
    Duration (Service::*get)() const;
    Duration value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ping_interval", &Service::SetPingInterval, &Service::GetPingInterval, 10min, "10m0s"},
      {"manifest_timeout", &Service::SetManifestTimeout, &Service::GetManifestTimeout, 1500ms,
       "1.5s"},
      {"polling_interval", &Service::SetPollingInterval, &Service::GetPollingInterval, 90s,
       "1m30s"},
      {"my_uplink_backoff", &Service::SetMyUplinkBackoff, &Service::GetMyUplinkBackoff, 500ms,
       "500ms"},
      {"polling_interval", &Service::SetPollingInterval, &Service::GetPollingInterval, 1s, "1s"},
      {"my_uplink_backoff", &Service::SetMyUplinkBackoff, &Service::GetMyUplinkBackoff, 0s, "0s"},
      {"ping_interval", &Service::SetPingInterval, &Service::GetPingInterval, 1h, "1h0m0s"},
  };
  Load();
  for (const auto& c : cases) {
    ASSERT_TRUE(((*service_).*c.set)(c.value).has_value()) << c.key;
    EXPECT_EQ(Data()[c.key], c.want) << c.key;
    EXPECT_EQ(((*service_).*c.get)(), c.value) << c.key;
  }
}

TEST_F(ConfigServiceTest, TextSettersStoreTheTextUnchanged) {
  struct Case {
    const char* key;
    std::function<Status(Service&, std::string)> set;
    std::function<std::string(const Service&)> get;
    // Around the key in the value; a URL takes no spaces.
    std::string prefix = " ";
    std::string suffix = " <&> \"x\"";
  };
  const std::vector<Case> cases = {
      {"log_level", &Service::SetLogLevel, &Service::GetLogLevel},
      {"my_uplink_url", &Service::SetMyUplinkURL, &Service::GetMyUplinkURL,
       "https://api.example.com/", "<&>\"x\""},
      {"my_uplink_client_id", &Service::SetMyUplinkClientID, &Service::GetMyUplinkClientID},
      {"my_uplink_access_token", &Service::SetMyUplinkAccessToken,
       &Service::GetMyUplinkAccessToken},
      {"my_uplink_refresh_token", &Service::SetMyUplinkRefreshToken,
       &Service::GetMyUplinkRefreshToken},
  };
  Load();
  for (const auto& c : cases) {
    const std::string value = c.prefix + c.key + c.suffix;
    ASSERT_TRUE(c.set(*service_, value).has_value()) << c.key;
    EXPECT_EQ(Data()[c.key], value) << c.key;
    EXPECT_EQ(c.get(*service_), value) << c.key;
  }
  // Each setter changed only its own member.
  auto data = Data();
  EXPECT_EQ(data["polling_interval"], "30s");
  EXPECT_EQ(data["my_uplink_token_expiry"], "");
}

TEST_F(ConfigServiceTest, EverySetterStampsConfiguredAtEvenWithAnUnchangedValue) {
  const std::vector<std::function<Status(Service&)>> setters = {
      [](Service& s) { return s.SetLogLevel("info"); },
      [](Service& s) { return s.SetLogLevel("info"); },
      [](Service& s) { return s.SetManifestTimeout(5s); },
      [](Service& s) { return s.SetPollingInterval(30s); },
      [](Service& s) { return s.SetPollingInterval(30s); },
      [](Service& s) { return s.SetPingInterval(15min); },
      [](Service& s) { return s.SetMyUplinkBackoff(1s); },
      [](Service& s) { return s.SetMyUplinkURL("https://api.myuplink.com"); },
      [](Service& s) { return s.SetMyUplinkClientID(""); },
      [](Service& s) { return s.SetMyUplinkAccessToken(""); },
      [](Service& s) { return s.SetMyUplinkRefreshToken(""); },
      [](Service& s) { return s.SetMyUplinkTokenExpiresAt(ZeroTime()); },
      [](Service& s) { return s.SetSelectedDevices(std::nullopt); },
      [](Service& s) { return s.SetMyUplinkCredentials("", "", ZeroTime()); },
  };
  TimeZone utc("UTC0");
  Load();
  EXPECT_EQ(service_->Record()->configured_at, "");
  for (std::size_t i = 0; i < setters.size(); ++i) {
    ASSERT_TRUE(setters[i](*service_).has_value()) << i;
    // The clock gives 12:45:01 plus one second per setter.
    const std::string want = fmt::format("2023-04-05T12:45:{:02}Z", 1 + i);
    EXPECT_EQ(Data()["configured_at"], want) << i;
  }
}

TEST_F(ConfigServiceTest, TimeStampsUseTheLocalOffset) {
  TimeZone plus_two("XST-2");
  Load();
  ASSERT_TRUE(service_->SetMyUplinkTokenExpiresAt(At(123456789ns)).has_value());
  auto data = Data();
  EXPECT_EQ(data["configured_at"], "2023-04-05T14:45:01+02:00");
  EXPECT_EQ(data["my_uplink_token_expiry"], "2023-04-05T14:45:01.123456789+02:00");
  EXPECT_EQ(service_->GetMyUplinkTokenExpiresAt(), At(123456789ns));

  ASSERT_TRUE(service_->SetMyUplinkTokenExpiresAt(At(500ms)).has_value());
  EXPECT_EQ(Data()["my_uplink_token_expiry"], "2023-04-05T14:45:01.5+02:00");
  EXPECT_EQ(Data()["configured_at"], "2023-04-05T14:45:02+02:00");
}

TEST_F(ConfigServiceTest, ExpiryGetterReadsStoredText) {
  struct Case {
    const char* text;
    std::optional<TimePoint> want;  // nullopt: the zero time
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"2023-04-05 14:45:01", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2023-04-05T14:45:01.5+02:00", At(500ms)},
      {"2023-04-05T12:45:01Z", At()},
  };
  for (const auto& c : cases) {
    WriteData(nlohmann::json{{"my_uplink_token_expiry", c.text}}.dump());
    auto service = NewConfigService(dir_.Path());
    ASSERT_TRUE(service->Load().has_value());
    const TimePoint got = service->GetMyUplinkTokenExpiresAt();
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_TRUE(IsZero(got)) << c.text;
    }
  }
}

TEST_F(ConfigServiceTest, CredentialsAreWrittenTogetherInOneSave) {
  TimeZone utc("UTC0");
  Load();
  ASSERT_TRUE(service_->SetMyUplinkCredentials("access-1", "refresh-1", At()).has_value());
  EXPECT_EQ(Data()["my_uplink_token_expiry"], "2023-04-05T12:45:01Z");
  const std::string before = ReadFile(DataPath());

  ASSERT_TRUE(service_->SetMyUplinkCredentials("", "", ZeroTime()).has_value());
  auto data = Data();
  EXPECT_EQ(data["my_uplink_access_token"], "");
  EXPECT_EQ(data["my_uplink_refresh_token"], "");
  EXPECT_EQ(data["my_uplink_token_expiry"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsZero(service_->GetMyUplinkTokenExpiresAt()));
  // One save: the backup holds the file exactly as it was before the call,
  // not a state with only some of the three members changed.
  EXPECT_EQ(ReadFile(DataPath() + ".bak"), before);
}

// A renewal that started from one set of credentials stores its answer
// only while no other write of them came in between.
TEST_F(ConfigServiceTest, ConditionalCredentialsStoreOnlyOverTheVersionTheyStartedFrom) {
  const struct {
    std::string name;
    std::function<void(Service&)> between;
    bool stored;
  } cases[] = {
      {"nothing", [](Service&) {}, true},
      {"another setting", [](Service& s) { ASSERT_TRUE(s.SetPollingInterval(5s)); }, true},
      {"credentials", [](Service& s) { ASSERT_TRUE(s.SetMyUplinkCredentials("", "", ZeroTime())); },
       false},
      {"access token", [](Service& s) { ASSERT_TRUE(s.SetMyUplinkAccessToken("a2")); }, false},
      {"refresh token", [](Service& s) { ASSERT_TRUE(s.SetMyUplinkRefreshToken("r2")); }, false},
      {"expiry", [](Service& s) { ASSERT_TRUE(s.SetMyUplinkTokenExpiresAt(At())); }, false},
      {"reset", [](Service& s) { ASSERT_TRUE(s.Reset()); }, false},
      {"load", [](Service& s) { ASSERT_TRUE(s.Load()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load();
    ASSERT_TRUE(service_->SetMyUplinkCredentials("a1", "r1", At()));
    const auto started = service_->GetMyUplinkCredentials();
    EXPECT_EQ(started.access_token, "a1");
    EXPECT_EQ(started.refresh_token, "r1");
    EXPECT_EQ(started.expires_at, At());
    c.between(*service_);
    const std::string before = ReadFile(DataPath());

    auto stored = service_->SetMyUplinkCredentialsIf(started.version, "a-late", "r-late", At(1h));

    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.stored);
    if (c.stored) {
      EXPECT_EQ(service_->GetMyUplinkAccessToken(), "a-late");
      EXPECT_EQ(Data()["my_uplink_refresh_token"], "r-late");
    } else {
      EXPECT_NE(service_->GetMyUplinkAccessToken(), "a-late");
      EXPECT_EQ(ReadFile(DataPath()), before);
    }
    // A version is good for one store only.
    EXPECT_FALSE(*service_->SetMyUplinkCredentialsIf(started.version, "x", "y", At()));
  }
}

TEST_F(ConfigServiceTest, ZeroExpiryIsWrittenInUtcWhateverTheLocalZone) {
  TimeZone plus_two("XST-2");
  Load();
  ASSERT_TRUE(service_->SetMyUplinkTokenExpiresAt(ZeroTime()).has_value());
  EXPECT_EQ(Data()["my_uplink_token_expiry"], "0001-01-01T00:00:00Z");
}

TEST_F(ConfigServiceTest, SelectedDevicesAreAlwaysWrittenAsAList) {
  Load();
  ASSERT_FALSE(service_->Record()->selected_devices.has_value());
  EXPECT_THAT(service_->GetSelectedDevices(), IsEmpty());

  ASSERT_TRUE(service_->SetSelectedDevices(std::vector<std::string>{"dev-1", "dev-2"}).has_value());
  EXPECT_EQ(Data()["selected_devices"], nlohmann::json({"dev-1", "dev-2"}));
  EXPECT_THAT(service_->GetSelectedDevices(), ElementsAre("dev-1", "dev-2"));

  ASSERT_TRUE(service_->SetSelectedDevices(std::nullopt).has_value());
  EXPECT_THAT(ReadFile(DataPath()), HasSubstr("\n\t\"selected_devices\": [],\n"));
  EXPECT_THAT(service_->GetSelectedDevices(), IsEmpty());
  ASSERT_TRUE(service_->Record()->selected_devices.has_value());
}

TEST_F(ConfigServiceTest, AbsentDeviceListIsWrittenAsEmptyList) {
  Load();
  ASSERT_FALSE(service_->Record()->selected_devices.has_value());
  ASSERT_TRUE(service_->Save().has_value());
  EXPECT_EQ(Data()["selected_devices"], nlohmann::json::array());
}

TEST_F(ConfigServiceTest, FailedSaveReturnsTheStoreErrorAndKeepsTheNewValue) {
  Load();
  // A regular file where the data directory belongs: it cannot be created,
  // even by root.
  dir_.WriteFile("data", "not a directory");
  auto status = service_->SetPollingInterval(2min);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(),
              StartsWith("storage: cannot create a configuration directory at path " +
                         dir_.File("data") + ": "));
  EXPECT_EQ(service_->GetPollingInterval(), 2min);

  // The change reaches the file with the next successful save.
  std::filesystem::remove(dir_.File("data"));
  ASSERT_TRUE(service_->SetLogLevel("debug").has_value());
  EXPECT_EQ(Data()["polling_interval"], "2m0s");
  EXPECT_EQ(Data()["log_level"], "debug");
}

TEST_F(ConfigServiceTest, LoadAndResetPassTheStoreThrough) {
  std::filesystem::remove(dir_.File("defaults/config.json"));
  auto status = service_->Load();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "storage: no configuration files were found at paths: " +
                                       DataPath() + ", " + dir_.File("defaults/config.json"));
  status = service_->Reset();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "storage: cannot reset as the default configuration file at path " +
                dir_.File("defaults/config.json") + " is not found");

  WriteDefaults(R"({"polling_interval": "30s", "selected_devices": []})");
  Load();
  ASSERT_TRUE(service_->SetPollingInterval(1min).has_value());
  ASSERT_TRUE(service_->SetSelectedDevices(std::vector<std::string>{"dev-1"}).has_value());
  ASSERT_TRUE(service_->Reset().has_value());
  EXPECT_FALSE(std::filesystem::exists(DataPath()));
  EXPECT_FALSE(std::filesystem::exists(DataPath() + ".bak"));
  EXPECT_EQ(service_->GetPollingInterval(), 30s);
  EXPECT_THAT(service_->GetSelectedDevices(), IsEmpty());
}

TEST_F(ConfigServiceTest, DecodeErrorsNameTheRecordNotTheValue) {
  WriteDefaults(R"({"selected_devices": "secret-device"})");
  auto status = service_->Load();
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), HasSubstr("Config.selected_devices"));
  EXPECT_THAT(status.error().Text(), Not(HasSubstr("secret-device")));
}

TEST(ConfigFactoryTest, MakesAnEmptyRecordThatTellsAbsentFromEmptyLists) {
  auto service = NewConfigService("/nonexistent-work-dir");
  auto record = service->Factory();
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record, service->Record());
  EXPECT_FALSE(record->selected_devices.has_value());
  EXPECT_EQ(record->work_dir, "");
  EXPECT_EQ(record->config_dir, "");
  EXPECT_EQ(record->polling_interval, "");
  EXPECT_EQ(record->log_level, "");

  // A received configuration without the key leaves the list absent...
  ASSERT_TRUE(record->ReadJson(nlohmann::json{{"log_level", "debug"}}).has_value());
  EXPECT_FALSE(record->selected_devices.has_value());
  EXPECT_EQ(record->log_level, "debug");
  // ...one that names an empty list gives a present, empty list.
  auto named = service->Factory();
  ASSERT_TRUE(named->ReadJson(nlohmann::json::parse(R"({"selected_devices": []})")).has_value());
  ASSERT_TRUE(named->selected_devices.has_value());
  EXPECT_THAT(*named->selected_devices, IsEmpty());
}

TEST(ConfigRecordTest, WritesDefaultMembersFirstThenItsOwn) {
  Config c;
  c.mqtt_server_uri = "tcp://hub:1883";
  c.work_dir = "/work";
  c.configured_at = "2023-04-05T13:45:01+02:00";
  c.polling_interval = "30s";
  c.my_uplink_token_expiry = "0001-01-01T00:00:00Z";
  JsonWriter w;
  c.WriteJson(w);
  auto text = w.Finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"mqtt_server_uri":"tcp://hub:1883","mqtt_server_username":"",)"
                   R"("mqtt_server_password":"","mqtt_client_id_prefix":"","info_file":"",)"
                   R"("log_file":"","log_level":"","log_format":"",)"
                   R"("configured_at":"2023-04-05T13:45:01+02:00","selected_devices":[],)"
                   R"("manifest_timeout":"","polling_interval":"30s","ping_interval":"",)"
                   R"("my_uplink_backoff":"","my_uplink_url":"","my_uplink_client_id":"",)"
                   R"("my_uplink_access_token":"","my_uplink_refresh_token":"",)"
                   R"("my_uplink_token_expiry":"0001-01-01T00:00:00Z"})");
}

TEST_F(ConfigServiceTest, ConcurrentGettersAndSettersSeeWholeValues) {
  Load();
  constexpr int kRounds = 25;
  std::atomic<bool> torn = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        EXPECT_TRUE(
            service_->SetMyUplinkCredentials("access-" + n, "refresh-" + n, At()).has_value());
        EXPECT_TRUE(
            service_->SetPollingInterval(std::chrono::seconds(1 + t * 1000 + i)).has_value());
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 4; ++i) {
        const Config snapshot = service_->Snapshot();
        if (Suffix(snapshot.my_uplink_access_token, "access-") !=
            Suffix(snapshot.my_uplink_refresh_token, "refresh-")) {
          torn = true;
        }
        // Never the fallback: every stored text is a valid duration.
        if (service_->GetPollingInterval() < 1s) torn = true;
        (void)service_->GetMyUplinkAccessToken();
        (void)service_->GetSelectedDevices();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);

  // The file holds the last change, as the record does.
  auto reloaded = NewConfigService(dir_.Path());
  ASSERT_TRUE(reloaded->Load().has_value());
  EXPECT_EQ(reloaded->GetMyUplinkAccessToken(), service_->GetMyUplinkAccessToken());
  EXPECT_EQ(reloaded->GetPollingInterval(), service_->GetPollingInterval());
  EXPECT_EQ(reloaded->Record()->configured_at, service_->Record()->configured_at);
}

}  // namespace
}  // namespace kelvo::internal::config
