#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/broker.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelvo::testutil {

// The service's topics that the end-to-end tests talk on.
inline constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";
inline constexpr char kAdapterEvt[] = "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1";
inline constexpr char kGatewayEvt[] = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
inline constexpr char kHeaterCmd[] = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
inline constexpr char kHeaterEvt[] = "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
inline constexpr char kSensorEvt[] = "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1";
// The simulator's fixed refresh token.
inline constexpr char kRefreshToken[] = "sim-refresh-token";

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);
// How often `what` occurs in `text`.
int CountText(const std::string& text, const std::string& what);

// The world around the service for end-to-end tests, made once per test
// binary: a real broker and the local simulator of the myUplink cloud, the
// partner proxy and the hub's cloud bridge, serving HTTPS with a CA it made.
class Cloud {
 public:
  static Cloud& Get();

  // Whether the broker and the simulator came up.
  ::testing::AssertionResult Ready() const;

  // The shipped configuration defaults pointed at this world, with short
  // intervals: polling 2 s, backoff 10 ms, manifest time-out 2 s.
  nlohmann::json ServiceDefaults(const std::string& shipped_defaults_dir) const;
  // The environment the service needs to reach it.
  std::vector<std::string> ServiceEnv() const;

  // POSTs a control request to the simulator ("/sim/fail?mode=401&count=1").
  ::testing::AssertionResult Control(const std::string& path_and_query) const;
  // How many lines of the simulator's output so far contain `text`. A line
  // reaches this process a moment after the simulator wrote it: for a count
  // taken right after a request, wait for it, or ask the figures.
  int CountLines(const std::string& text) const;
  // The simulator's figures (GET /sim/stats), counted as requests arrive:
  // {"requests": {"points": n, ...}, "points_by_device": {...}, ...}; null
  // when they cannot be read.
  nlohmann::json Stats() const;
  // Waits until at least `count` lines of its output contain `text`.
  bool WaitForLineCount(const std::string& text, int count,
                        std::chrono::milliseconds timeout) const {
    return simulator_ && simulator_->WaitForLineCount(text, count, timeout);
  }
  std::string Output() const { return simulator_ ? simulator_->Output() : ""; }

  std::string BaseUrl() const;

  mutable Broker broker;

 private:
  Cloud();

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> simulator_;
  ::testing::AssertionResult ready_ = ::testing::AssertionFailure() << "not started";
};

}  // namespace kelvo::testutil
