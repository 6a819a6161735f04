/*
 * Turns a stored thing record into a boiler thing for the hub. Create decodes the record's info,
 * makes one controller and hands that same object to the thing as its connector and to the water
 * heater, temperature and meter services, so they share its caches. The fixed product texts,
 * limits and names go into the service descriptions and the inclusion report; the serial number
 * and the addresses are what differ from heater to heater.
 */
#include "internal/kelvo/factory.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/service/numericmeter/numericmeter.h"
#include "adapter/service/numericsensor/numericsensor.h"
#include "adapter/service/waterheater/waterheater.h"
#include "adapter/thing/boiler.h"

namespace kelvo::internal::kelvo {
namespace {

namespace waterheater = adapter::service::waterheater;
namespace numericsensor = adapter::service::numericsensor;
namespace numericmeter = adapter::service::numericmeter;

constexpr std::string_view kMeterElec = "meter_elec";

// The limits of every setpoint, and of each mode's own.
constexpr waterheater::Range kSetpointRange{20, 85};
// Keyed by the setpoint names that SupportedSetpointNames declares, so a new setpoint needs an
// entry here too. The map is built on the first call and kept, which avoids depending on the order
// in which globals are initialised.
const std::map<std::string, waterheater::Range>& SetpointRanges() {
  static const std::map<std::string, waterheater::Range> ranges = {
      {"normal", {20, 85}},
      {"vacation", {20, 60}},
      {"boost", {60, 85}},
      {"external", {20, 85}},
  };
  return ranges;
}
// The step declared to the hub. The controller does not round to it: a setpoint of 75.5 passed to
// it directly is written as 75.5.
constexpr double kSetpointStep = 1;

// The report and the three services must name the same group, so they all take it from here.
std::vector<std::string> Groups() { return {std::string(kGroup)}; }

// Fills in what is known of the heater itself. The services are not listed here; they go into the
// boiler configuration in Create.
std::shared_ptr<adapter::records::ThingInclusionReport> InclusionReport(std::string address,
                                                                        const Info& info) {
  auto report = std::make_shared<adapter::records::ThingInclusionReport>();
  report->address = std::move(address);
  report->groups = Groups();
  report->product_name = std::string(kProductName);
  report->product_hash = std::string(kProductHash);
  report->product_id = std::string(kProductId);
  report->manufacturer_id = std::string(kManufacturerId);
  // The serial number identifies the heater to the user; the myUplink
  // device ID stays the thing's key in the adapter state.
  report->device_id = info.serial_number;
  report->comm_technology = std::string(kCommTechnology);
  report->power_source = std::string(kPowerSource);
  report->wake_up_interval = std::string(kWakeUpInterval);
  return report;
}

// Holds what the things have in common. Each Create call makes a new controller, but the
// configuration, the client and the clock are shared between them.
class ThingFactoryImpl final : public adapter::ThingFactory {
 public:
  ThingFactoryImpl(std::shared_ptr<config::Service> config,
                   std::shared_ptr<myuplink::Client> client, FactoryOptions options)
      : config_(std::move(config)), client_(std::move(client)), options_(std::move(options)) {}

  Result<std::shared_ptr<adapter::Thing>> Create(
      adapter::Adapter& adapter, std::shared_ptr<adapter::Publisher> publisher,
      std::shared_ptr<adapter::ThingState> state) override {
    Info info;
    // A record without stored info is no failure: the Info keeps its empty strings and the thing
    // is made with an empty serial number. Info that does not decode ends the call before a
    // controller exists.
    if (auto read = state->Info(info); !read) {
      return Fail("factory: failed to retrieve information", read.error());
    }
    // Takes a copy of the state pointer, because the original is still needed for the address and
    // is moved into the thing at the end.
    auto controller = NewController(config_, state, client_, options_.controller);
    const std::string name = adapter.Name();
    const std::string address = adapter.Address();
    const std::string thing_address = state->Address();
    // Refers to the factory's own options; the configurations below take copies of the pointer, so
    // the things do not depend on the factory staying alive for their clock.
    const std::shared_ptr<Clock>& clock = options_.controller.clock;

    adapter::thing::BoilerConfig boiler;
    // The thing asks this object for connectivity and pings, while the services below use it
    // through their own interfaces. A mode written by one service therefore also refreshes what
    // the others read.
    boiler.thing.connector = controller;
    boiler.thing.inclusion_report = InclusionReport(thing_address, info);
    boiler.thing.clock = clock;
    boiler.water_heater = {
        waterheater::Description(name, address, thing_address, Groups(), SupportedModeNames(),
                                 SupportedSetpointNames(),
                                 {std::string(kStateHeat), std::string(kStateIdle)}, kSetpointRange,
                                 SetpointRanges(), kSetpointStep),
        controller,
        std::nullopt,
    };
    boiler.sensor_wat_temp = numericsensor::NumericSensorConfig{
        numericsensor::Description(name, address, adapter::thing::kSensorWatTemp, thing_address,
                                   Groups(), {std::string(kUnitCelsius)}),
        controller, std::nullopt, clock};
    boiler.meter_elec = numericmeter::NumericMeterConfig{
        numericmeter::Description(kMeterElec, name, address, thing_address, Groups(),
                                  {std::string(kUnitWatt), std::string(kUnitKilowattHour)}, {}, {},
                                  false),
        controller, std::nullopt, clock};
    // The moves come last, since state and boiler are used up to this point.
    return adapter::thing::NewBoiler(std::move(publisher), std::move(state), std::move(boiler));
  }

 private:
  const std::shared_ptr<config::Service> config_;
  const std::shared_ptr<myuplink::Client> client_;
  const FactoryOptions options_;
};

}  // namespace

std::shared_ptr<adapter::ThingFactory> NewFactory(std::shared_ptr<config::Service> config,
                                                  std::shared_ptr<myuplink::Client> client,
                                                  FactoryOptions options) {
  return std::make_shared<ThingFactoryImpl>(std::move(config), std::move(client),
                                            std::move(options));
}

}  // namespace kelvo::internal::kelvo
