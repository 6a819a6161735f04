#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/interfaces.h"
#include "adapter/service/numericmeter/numericmeter.h"
#include "adapter/service/numericsensor/numericsensor.h"
#include "adapter/service/waterheater/waterheater.h"
#include "adapter/thing.h"
#include "common/duration.h"
#include "router/router.h"
#include "task/task.h"

// The boiler: the thing kind of an electric water heater, with a water heater
// service and, optionally, a water temperature sensor and an electricity
// meter.
//
// Reporting strategies of its service kinds when a configuration gives none
// (each service applies its own): the sensor and the meter publish an
// unchanged value again after 30 minutes, the water heater only on change.
namespace kelvo::adapter::thing {

// The name a sensor service must have to be part of a boiler.
inline constexpr std::string_view kSensorWatTemp = "sensor_wattemp";

// What a boiler is made of.
struct BoilerConfig {
  // The connector, the inclusion report and the connectivity strategy; its
  // clock also dates the water heater service's reporting cache.
  ThingSetup thing;
  service::waterheater::WaterHeaterConfig water_heater;
  // Left out of the boiler unless its description is named exactly
  // "sensor_wattemp".
  std::optional<service::numericsensor::NumericSensorConfig> sensor_wat_temp;
  std::optional<service::numericmeter::NumericMeterConfig> meter_elec;
};

// A thing with the water heater service, then the sensor, then the meter
// (its inclusion report lists their descriptions in that order).
std::shared_ptr<Thing> NewBoiler(std::shared_ptr<Publisher> publisher,
                                 std::shared_ptr<ThingState> state, BoilerConfig config);

// The routes of every boiler of `adapter`: the water heater's, then the
// sensor's, then the meter's, in each kind's own order. Each finds its
// service by the command's topic.
std::vector<router::Routing> RouteBoiler(std::shared_ptr<Adapter> adapter);

// The three reporting tasks of every boiler of `adapter`, each at `interval`
// with `voters`: water heater, sensor, meter. The program runs them at the
// polling interval while the app is connected.
task::Tasks TaskBoiler(std::shared_ptr<Adapter> adapter, Duration interval,
                       std::vector<task::VoterPtr> voters = {});

}  // namespace kelvo::adapter::thing
