/*
 * Turns bus commands into calls on the adapter and its things, and drives initialization and
 * connectivity reporting in the background. A route's lambda finds its target, acts on it, and
 * returns an error, an empty optional for no reply, or a reply message. The two tasks read one
 * condition in opposite senses: initialization repeats until it holds, and reporting waits for it.
 * Routes, tasks and voters each hold the adapter by shared pointer, so it stays alive as long as
 * they do.
 */
#include "adapter/routes.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/log.h"
#include "router/handler.h"
#include "router/voter.h"

namespace kelvo::adapter {
namespace {

using Reply = Result<std::optional<bus::VexaMessage>>;
using Processor = std::function<Reply(const bus::Message&)>;

// Put in front of the underlying cause, which follows a colon: an int value ends up as "... has an
// incorrect format: wrong value type. expected string, got 1".
constexpr char kIncorrectFormat[] = "adapter: provided address has an incorrect format";

// The adapter's name is read once, when the route is built. Service and type must both match
// before the processor runs.
router::Routing Route(const std::shared_ptr<Adapter>& adapter, std::string type,
                      Processor processor) {
  return router::NewRouting(router::NewMessageHandler(std::move(processor)),
                            router::ForService(adapter->Name()), router::ForType(std::move(type)));
}

// The message's value, when the message could be read at all.
const bus::VexaMessage* Payload(const bus::Message& message) { return message.payload.get(); }

}  // namespace

Result<std::shared_ptr<Thing>> GetThingByMessage(const Adapter& adapter,
                                                 const bus::Message& message) {
  const bus::VexaMessage* payload = Payload(message);
  // Checked first because the next step reads the value through this pointer.
  if (payload == nullptr) return Fail(kIncorrectFormat, Error("the message has no envelope"));
  Result<std::string> address = payload->GetStringValue();
  if (!address) return Fail(kIncorrectFormat, address.error());
  std::shared_ptr<Thing> thing = adapter.ThingByAddress(*address);
  if (!thing) {
    return Fail(fmt::format("adapter: thing not found under the provided address: {}", *address));
  }
  return thing;
}

std::vector<router::Routing> RouteAdapter(std::shared_ptr<Adapter> adapter) {
  std::vector<router::Routing> routes;
  routes.push_back(Route(
      adapter, "cmd.thing.get_inclusion_report", [adapter](const bus::Message& message) -> Reply {
        auto thing = GetThingByMessage(*adapter, message);
        if (!thing) return Fail(thing.error());
        // Only a failure matters here: the report the thing publishes is the answer, so the route
        // returns no message of its own.
        if (auto sent = (*thing)->SendInclusionReport(true); !sent) {
          return Fail("adapter: failed to send the inclusion report", sent.error());
        }
        return std::nullopt;
      }));
  routes.push_back(
      Route(adapter, "cmd.thing.delete", [adapter](const bus::Message& message) -> Reply {
        const bus::VexaMessage* payload = Payload(message);
        if (payload == nullptr) return Fail(kIncorrectFormat, Error("the message has no envelope"));
        // The address arrives in a string map here, such as {"address": "2"}, so a plain string
        // "2" is refused.
        Result<bus::StrMap> value = payload->GetStrMapValue();
        if (!value) return Fail(kIncorrectFormat, value.error());
        std::string address;
        // A map without "address" is not rejected at this point: the address stays empty and
        // DestroyThingByAddress decides the outcome.
        if (auto it = value->find("address"); it != value->end()) address = it->second;
        if (Status st = adapter->DestroyThingByAddress(address); !st) {
          return Fail(fmt::format("adapter: failed to delete thing with address {}", address),
                      st.error());
        }
        return std::nullopt;
      }));
  routes.push_back(
      Route(adapter, "cmd.network.reset", [adapter](const bus::Message& message) -> Reply {
        if (Status st = adapter->DestroyAllThings(); !st) {
          return Fail("adapter: failed to reset all things", st.error());
        }
        // Built after the things are destroyed, so their exclusion reports precede it. The request
        // is passed along so that the reply's correlation id is the request's uid.
        return bus::NewNullMessage("evt.network.reset_done", adapter->Name(), std::nullopt,
                                   std::nullopt, Payload(message));
      }));
  routes.push_back(
      Route(adapter, "cmd.network.get_node", [adapter](const bus::Message& message) -> Reply {
        auto thing = GetThingByMessage(*adapter, message);
        if (!thing) return Fail(thing.error());
        // True forces the report; the periodic task below passes false, which lets an unchanged
        // one be skipped.
        if (auto sent = (*thing)->SendConnectivityReport(true); !sent) {
          return Fail("adapter: failed to send the node report", sent.error());
        }
        return std::nullopt;
      }));
  routes.push_back(
      Route(adapter, "cmd.network.get_all_nodes", [adapter](const bus::Message&) -> Reply {
        // One call on the adapter covers the whole network in a single report, so the message's
        // value is not read.
        if (Status st = adapter->SendConnectivityReport(); !st) {
          return Fail("adapter: failed to send connectivity report", st.error());
        }
        return std::nullopt;
      }));
  routes.push_back(Route(adapter, "cmd.ping.send", [adapter](const bus::Message& message) -> Reply {
    auto thing = GetThingByMessage(*adapter, message);
    if (!thing) return Fail(thing.error());
    if (Status st = (*thing)->SendPingReport(); !st) {
      return Fail("adapter: failed to send the ping report", st.error());
    }
    return std::nullopt;
  }));
  return routes;
}

task::VoterPtr IsInitialized(std::shared_ptr<Adapter> adapter) {
  // The adapter is asked anew at each vote, so the answer follows its state rather than the state
  // when the voter was made.
  return std::make_shared<task::VoterFn>(
      [adapter = std::move(adapter)] { return adapter->IsInitialized(); });
}

task::Tasks TaskAdapter(std::shared_ptr<Adapter> adapter, Duration interval,
                        std::vector<task::VoterPtr> voters) {
  task::Task initialization = task::New(
      [adapter] {
        // A failure is logged and leaves the adapter uninitialized, so the voter lets the next
        // interval try again.
        if (Status st = adapter->InitializeThings(); !st) {
          log::Error("adapter: failed to initialize things", {{"error", st.error()}});
        }
      },
      interval, {task::WhenNot(IsInitialized(adapter))});

  // Added to the caller's voters, so reporting needs their agreement as well as a completed
  // initialization.
  voters.push_back(IsInitialized(adapter));
  task::Task reporting = task::New(
      [adapter] {
        for (const auto& thing : adapter->Things()) {
          // A failing thing is logged with its address and the loop goes on, so it does not hold
          // back the reports of the rest.
          if (auto sent = thing->SendConnectivityReport(false); !sent) {
            log::Error("adapter: failed to send connectivity report",
                       {{"error", sent.error()}, {"address", thing->Address()}});
          }
        }
      },
      interval, std::move(voters));
  return {std::move(initialization), std::move(reporting)};
}

}  // namespace kelvo::adapter
