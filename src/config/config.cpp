/*
 * Builds the bus routes that answer get and set commands for the log level and for named settings.
 * A handler takes the envelope from the message, calls the getter or setter it was built with, and
 * returns a report made with the request at hand, or an error. Duration routes only wrap their
 * callbacks in text conversion and pass through the string routes, which in turn instantiate the
 * generic templates in detail. Those templates decode a set request by way of MessageValueJson,
 * which turns either form of the envelope's value into JSON.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "common/json_writer.h"
#include "common/log.h"

namespace kelvo::config {
namespace {

// Starts the error for a decoded value that cannot become JSON. The next one covers raw text that
// does not parse and JSON of the wrong type.
constexpr std::string_view kMarshalError = "config: failed to marshal message value";
constexpr std::string_view kUnmarshalError = "config: failed to unmarshal message value";

// Names the JSON type for UnmarshalError. Signed, unsigned and floating-point numbers are separate
// types in nlohmann and all reach the default case.
std::string_view JsonKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// NaN and infinities have no JSON form: encoding them fails as the writer does.
Status CheckFinite(double v) {
  // Only the error matters; the text is dropped. Without this check nlohmann would accept NaN and
  // later write it as null.
  auto text = JsonNumber(v);
  if (!text) return Fail(text.error());
  return Ok();
}

// Encodes a decoded envelope value; std::monostate is not expected here.
Result<nlohmann::json> EncodeValue(const bus::Value& value) {
  // The branch is chosen at compile time for each type the variant holds. Types that contain
  // floating-point numbers are checked before conversion, raw JSON is parsed, and the rest convert
  // directly.
  return std::visit(
      [](const auto& v) -> Result<nlohmann::json> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nlohmann::json(nullptr);
        } else if constexpr (std::is_same_v<V, double>) {
          if (auto status = CheckFinite(v); !status) return Fail(status.error());
          return nlohmann::json(v);
        } else if constexpr (std::is_same_v<V, bus::FloatArray>) {
          for (double f : v) {
            if (auto status = CheckFinite(f); !status) return Fail(status.error());
          }
          return nlohmann::json(v);
        } else if constexpr (std::is_same_v<V, bus::FloatMap>) {
          for (const auto& [key, f] : v) {
            if (auto status = CheckFinite(f); !status) return Fail(status.error());
          }
          return nlohmann::json(v);
        } else if constexpr (std::is_same_v<V, bus::RawJson>) {
          // The parser reports bad input by throwing. The exception is turned into a Result here,
          // with a fixed text in place of the library's own.
          try {
            return nlohmann::json::parse(v.text);
          } catch (const nlohmann::json::exception&) {
            return Fail("json: invalid raw JSON value");
          }
        } else {
          return nlohmann::json(v);
        }
      },
      value);
}

}  // namespace

std::string GetCommandType(std::string_view setting) {
  return fmt::format("cmd.config.get_{}", setting);
}

std::string SetCommandType(std::string_view setting) {
  return fmt::format("cmd.config.set_{}", setting);
}

std::string ReportType(std::string_view setting) {
  return fmt::format("evt.config.{}_report", setting);
}

namespace detail {

// A decoded value takes precedence; value_obj is read only when the variant holds std::monostate.
Result<nlohmann::json> MessageValueJson(const bus::VexaMessage& message) {
  if (!std::holds_alternative<std::monostate>(message.value)) {
    auto json = EncodeValue(message.value);
    if (!json) return Fail(std::string(kMarshalError), json.error());
    return json;
  }
  std::string raw = message.value_obj;
  // With the flag set, value_obj holds text without its surrounding quotes: abc becomes "abc",
  // which parses as a string. Nothing is escaped here, so the content must already be valid inside
  // a JSON string.
  if (message.value_obj_is_string) raw = "\"" + raw + "\"";
  // Has to follow the quoting: flagged empty text is two quote characters by now and passes as an
  // empty string, so only an envelope with no value at all fails here.
  if (raw.empty()) {
    return Fail(std::string(kUnmarshalError), Error("unexpected end of JSON input"));
  }
  try {
    return nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception&) {
    return Fail(std::string(kUnmarshalError), Error("invalid JSON value"));
  }
}

// A number where text was expected gives the prefix followed by "json: cannot unmarshal number
// into a value of type string".
Error UnmarshalError(const nlohmann::json& value, std::string_view value_type) {
  return Error(
      std::string(kUnmarshalError),
      Errorf("json: cannot unmarshal {} into a value of type {}", JsonKind(value), value_type));
}

// The returned pointer is borrowed from the message's payload and must not be used after the
// message lets go of it.
Result<const bus::VexaMessage*> Payload(const bus::Message& message) {
  if (!message.payload) return Fail("config: message carries no envelope");
  return message.payload.get();
}

}  // namespace detail

std::shared_ptr<router::MessageHandler> HandleCmdLogGetLevel(std::string service_name,
                                                             StringGetter getter) {
  return router::NewMessageHandler(
      [service_name = std::move(service_name), getter = std::move(getter)](
          const bus::Message& message) -> Result<std::optional<bus::VexaMessage>> {
        auto request = detail::Payload(message);
        if (!request) return Fail(request.error());
        // The getter runs for every request, so the reply carries the current text. The request is
        // passed along so that the reply can be tied to it.
        return bus::NewStringMessage(std::string(kEvtLogLevelReport), service_name, getter(),
                                     std::nullopt, std::nullopt, *request);
      });
}

router::Routing RouteCmdLogGetLevel(std::string service_name, StringGetter getter) {
  // Copies service_name, because the next statement moves it into the service filter.
  auto handler = HandleCmdLogGetLevel(service_name, std::move(getter));
  return router::NewRouting(std::move(handler), router::ForService(std::move(service_name)),
                            router::ForType(std::string(kCmdLogGetLevel)));
}

std::shared_ptr<router::MessageHandler> HandleCmdLogSetLevel(std::string service_name,
                                                             StringSetter setter) {
  return router::NewMessageHandler(
      [service_name = std::move(service_name), setter = std::move(setter)](
          const bus::Message& message) -> Result<std::optional<bus::VexaMessage>> {
        auto request = detail::Payload(message);
        if (!request) return Fail(request.error());
        auto text = (*request)->GetStringValue();
        if (!text) return Fail(text.error());
        // Parsed before the setter runs, so that an unknown name is never stored.
        auto level = log::ParseLevel(*text);
        if (!level) return Fail(level.error());
        // The step that can still fail comes before the logger is switched; a failed save
        // therefore leaves stored setting and logger in agreement.
        if (auto status = setter(*text); !status) return Fail(status.error());
        // The info line below is already filtered by the new level: a change to debug is logged, a
        // change to error is not.
        log::SetLevel(*level);
        // The logger's own name for the level, not the received text: "WARN" is stored as sent but
        // reported as "warning".
        const std::string name(log::LevelName(*level));
        log::Info(fmt::format("Log level updated to {}", name));
        return bus::NewStringMessage(std::string(kEvtLogLevelReport), service_name, name,
                                     std::nullopt, std::nullopt, *request);
      });
}

router::Routing RouteCmdLogSetLevel(std::string service_name, StringSetter setter) {
  auto handler = HandleCmdLogSetLevel(service_name, std::move(setter));
  return router::NewRouting(std::move(handler), router::ForService(std::move(service_name)),
                            router::ForType(std::string(kCmdLogSetLevel)));
}

router::Routing RouteCmdConfigGetDuration(std::string service_name, std::string setting,
                                          DurationGetter getter) {
  // Formatting happens at each request, so a span of 60 s is always reported as "1m0s", however it
  // was entered.
  return RouteCmdConfigGetString(
      std::move(service_name), std::move(setting),
      [getter = std::move(getter)]() -> std::string { return FormatDuration(getter()); });
}

router::Routing RouteCmdConfigSetDuration(std::string service_name, std::string setting,
                                          DurationSetter setter) {
  // The string route replies with the text it decoded, not with the parsed span, so "90s" comes
  // back as "90s" although a later get reports "1m30s". Text that does not parse is refused before
  // the caller's setter is reached.
  return RouteCmdConfigSetString(std::move(service_name), std::move(setting),
                                 [setter = std::move(setter)](const std::string& text) -> Status {
                                   auto d = ParseDuration(text);
                                   if (!d)
                                     return Fail("config: failed to parse duration", d.error());
                                   return setter(*d);
                                 });
}

router::Routing RouteCmdConfigGetString(std::string service_name, std::string setting,
                                        StringGetter getter) {
  // Fixes T and the value type together: a set request must be marked as a string and must also
  // decode as one.
  return detail::RouteCmdConfigGet<std::string>(std::move(service_name), std::move(setting),
                                                std::string(bus::kValueTypeString),
                                                std::move(getter));
}

router::Routing RouteCmdConfigSetString(std::string service_name, std::string setting,
                                        StringSetter setter) {
  return detail::RouteCmdConfigSet<std::string>(std::move(service_name), std::move(setting),
                                                std::string(bus::kValueTypeString),
                                                std::move(setter));
}

}  // namespace kelvo::config
