/*
 * Builds a boiler out of service objects and joins the routes and reporting tasks of the three
 * service kinds. Routes and tasks are tied to the adapter, not to one boiler, so they cover the
 * sensor and the meter even when a given boiler has neither.
 */
#include "adapter/thing/boiler.h"

#include <utility>

namespace kelvo::adapter::thing {

namespace waterheater = service::waterheater;
namespace numericsensor = service::numericsensor;
namespace numericmeter = service::numericmeter;

std::shared_ptr<Thing> NewBoiler(std::shared_ptr<Publisher> publisher,
                                 std::shared_ptr<ThingState> state, BoilerConfig config) {
  std::vector<std::shared_ptr<Service>> services;
  // Reads config.thing.clock, so it has to come before config.thing is moved into NewThing at the
  // end.
  services.push_back(
      waterheater::NewService(publisher, std::move(config.water_heater), config.thing.clock));
  if (config.sensor_wat_temp && config.sensor_wat_temp->description.name == kSensorWatTemp) {
    services.push_back(numericsensor::NewService(publisher, std::move(*config.sensor_wat_temp)));
  }
  if (config.meter_elec) {
    services.push_back(numericmeter::NewService(publisher, std::move(*config.meter_elec)));
  }
  return NewThing(std::move(publisher), std::move(state), std::move(config.thing),
                  std::move(services));
}

std::vector<router::Routing> RouteBoiler(std::shared_ptr<Adapter> adapter) {
  return router::Combine(waterheater::RouteService(adapter), numericsensor::RouteService(adapter),
                         numericmeter::RouteService(adapter));
}

task::Tasks TaskBoiler(std::shared_ptr<Adapter> adapter, Duration interval,
                       std::vector<task::VoterPtr> voters) {
  // A braced list is evaluated left to right, so voters is copied twice before the last element
  // moves it.
  return {
      waterheater::TaskReporting(adapter, interval, voters),
      numericsensor::TaskReporting(adapter, interval, voters),
      numericmeter::TaskReporting(adapter, interval, std::move(voters)),
  };
}

}  // namespace kelvo::adapter::thing
