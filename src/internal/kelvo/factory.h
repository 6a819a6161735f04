#pragma once

#include <memory>
#include <string_view>

#include "adapter/interfaces.h"
#include "internal/config/config.h"
#include "internal/kelvo/controller.h"
#include "internal/myuplink/client.h"

// The program's thing factory: one boiler thing per selected heater.
namespace kelvo::internal::kelvo {

// What every heater thing declares about itself.
inline constexpr std::string_view kGroup = "ch_0";
inline constexpr std::string_view kProductName = "Kelvo Boiler";
inline constexpr std::string_view kProductHash = "Kelvo - Kelvo Systems - Generic Boiler";
inline constexpr std::string_view kProductId = "Generic Boiler";
inline constexpr std::string_view kManufacturerId = "Kelvo Systems";
inline constexpr std::string_view kCommTechnology = "cloud";
inline constexpr std::string_view kPowerSource = "ac";
inline constexpr std::string_view kWakeUpInterval = "-1";

// Settings of the things' controllers (times and the pause after writes);
// the clock also dates the services' and the thing's reporting caches.
struct FactoryOptions {
  ControllerOptions controller;
};

// Makes, for a stored thing whose ID is the heater's myUplink device ID and
// whose "info" is an Info, a boiler thing with a "water_heater", a
// "sensor_wattemp" and a "meter_elec" service, all driven by one new
// controller. The inclusion report's "device_id" is the heater's serial
// number. Create reads nothing from myUplink and fails only when the stored
// info does not decode: "factory: failed to retrieve information: <cause>".
std::shared_ptr<adapter::ThingFactory> NewFactory(std::shared_ptr<config::Service> config,
                                                  std::shared_ptr<myuplink::Client> client,
                                                  FactoryOptions options = {});

}  // namespace kelvo::internal::kelvo
