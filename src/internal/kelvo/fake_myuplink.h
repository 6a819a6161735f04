#pragma once

// A fake of the myUplink API for the tests of this folder: one heater whose
// data points PATCH requests change, HTTPS on loopback, counting every
// request it answers. And the configuration and client that talk to it.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/proxy_client.h"
#include "internal/config/config.h"
#include "internal/myuplink/client.h"
#include "testutil/https_server.h"
#include "testutil/temp_dir.h"

namespace kelvo::internal::kelvo::fake {

class FakeMyUplink {
 public:
  // One data point: its number and its text.
  struct Point {
    double value = 0;
    std::string text;
  };
  using Points = std::map<std::string, Point>;

  FakeMyUplink() {
    server_.Server().Get(
        R"(/v2/devices/([^/]+)/points)",
        [this](const httplib::Request& req, httplib::Response& res) { AnswerPoints(req, res); });
    server_.Server().Patch(
        R"(/v2/devices/([^/]+)/points)",
        [this](const httplib::Request& req, httplib::Response& res) { AnswerPatch(req, res); });
    server_.Server().Get(R"(/v2/devices/([^/]+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           ++device_fetches_;
                           nlohmann::json device = {{"id", req.matches[1].str()},
                                                    {"connectionState", connection_state_}};
                           res.set_content(device.dump(), "application/json");
                         });
    server_.Server().Get("/v2/systems/me", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = systems_.first;
      res.set_content(systems_.second, "application/json");
    });
  }

  ::testing::AssertionResult Start() { return server_.Start(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::string CaFile() const { return server_.CaFile(); }

  // The heater's points from now on; forgets every request seen.
  void Reset(Points points) {
    std::lock_guard lock(mu_);
    points_ = std::move(points);
    patches_.clear();
    failures_.clear();
    points_fetches_ = 0;
    device_fetches_ = 0;
  }
  // Changes one point as the heater itself would.
  void SetPoint(const std::string& id, Point point) {
    std::lock_guard lock(mu_);
    points_[id] = std::move(point);
  }
  // The next `times` points requests are answered with `status` and `body`.
  void FailPoints(int status, std::string body, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_.emplace_back(status, body);
  }
  void SetConnectionState(std::string state) {
    std::lock_guard lock(mu_);
    connection_state_ = std::move(state);
  }
  void SetSystems(int status, std::string body) {
    std::lock_guard lock(mu_);
    systems_ = {status, std::move(body)};
  }

  // Points requests answered so far, failed ones included.
  int PointsFetches() const {
    std::lock_guard lock(mu_);
    return points_fetches_;
  }
  int DeviceFetches() const {
    std::lock_guard lock(mu_);
    return device_fetches_;
  }
  // The bodies of the PATCH requests, in order.
  std::vector<std::string> Patches() const {
    std::lock_guard lock(mu_);
    return patches_;
  }
  Points CurrentPoints() const {
    std::lock_guard lock(mu_);
    return points_;
  }

 private:
  void AnswerPoints(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++points_fetches_;
    if (!failures_.empty()) {
      res.status = failures_.front().first;
      res.set_content(failures_.front().second, "text/plain");
      failures_.pop_front();
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    std::string wanted = req.get_param_value("parameters");
    size_t start = 0;
    while (start <= wanted.size()) {
      size_t comma = wanted.find(',', start);
      std::string id = wanted.substr(start, comma == std::string::npos ? comma : comma - start);
      if (auto it = points_.find(id); it != points_.end()) {
        list.push_back(
            {{"parameterId", id}, {"value", it->second.value}, {"strVal", it->second.text}});
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    res.set_content(list.dump(), "application/json");
  }

  void AnswerPatch(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    patches_.push_back(req.body);
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    for (const auto& [id, value] : body.items()) {
      if (value.is_number()) points_[id].value = value.get<double>();
    }
    res.status = 204;
  }

  testutil::HttpsServer server_;
  mutable std::mutex mu_;
  Points points_;
  std::deque<std::pair<int, std::string>> failures_;
  std::string connection_state_ = "Connected";
  std::pair<int, std::string> systems_ = {200, R"({"systems":[]})"};
  std::vector<std::string> patches_;
  int points_fetches_ = 0;
  int device_fetches_ = 0;
};

// A configuration service in `dir` that points at `fake` with an access
// token valid for decades, and the given duration settings.
inline std::shared_ptr<config::Service> NewTestConfig(const testutil::TempDir& dir,
                                                      const FakeMyUplink& fake,
                                                      const std::string& polling_interval = "30s",
                                                      const std::string& ping_interval = "15m0s",
                                                      const std::string& backoff = "250ms") {
  std::filesystem::create_directories(dir.File("defaults"));
  nlohmann::json defaults = {
      {"log_level", "info"},
      {"polling_interval", polling_interval},
      {"ping_interval", ping_interval},
      {"my_uplink_backoff", backoff},
      {"my_uplink_url", fake.BaseUrl()},
      {"my_uplink_access_token", "at-test"},
      {"my_uplink_refresh_token", "rt-test"},
      {"my_uplink_token_expiry", "2100-01-01T00:00:00Z"},
  };
  dir.WriteFile("defaults/config.json", defaults.dump(1, '\t'));
  auto config = config::NewConfigService(dir.Path());
  EXPECT_TRUE(config->Load().has_value());
  return config;
}

// A client of `fake`. The token never expires, so the partner proxy (an
// address nothing listens on) is never asked.
inline std::shared_ptr<myuplink::Client> NewTestClient(std::shared_ptr<config::Service> config,
                                                       const FakeMyUplink& fake) {
  auto proxy = auth::NewProxyClient(
      {.partner_code = "kelvo", .token = "hub-token", .url = "https://127.0.0.1:1"});
  return myuplink::NewClient(std::move(proxy), std::move(config),
                             {.timeout = std::chrono::seconds(10), .ca_file = fake.CaFile()});
}

}  // namespace kelvo::internal::kelvo::fake
