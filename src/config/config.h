#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bus/message.h"
#include "common/duration.h"
#include "common/error.h"
#include "router/handler.h"
#include "router/router.h"
#include "router/voter.h"

// Routes that let the hub read and change the log level and single named
// settings over the bus. The getters and setters own the values; the routes
// keep no state and take no handler lock.
namespace kelvo::config {

inline constexpr std::string_view kCmdLogGetLevel = "cmd.log.get_level";
inline constexpr std::string_view kCmdLogSetLevel = "cmd.log.set_level";
inline constexpr std::string_view kEvtLogLevelReport = "evt.log.level_report";

using StringGetter = std::function<std::string()>;
using StringSetter = std::function<Status(const std::string&)>;
using DurationGetter = std::function<Duration()>;
using DurationSetter = std::function<Status(Duration)>;

// "cmd.config.get_<setting>", "cmd.config.set_<setting>" and the reply type
// "evt.config.<setting>_report".
std::string GetCommandType(std::string_view setting);
std::string SetCommandType(std::string_view setting);
std::string ReportType(std::string_view setting);

// "cmd.log.get_level": replies "evt.log.level_report" with the getter's text.
std::shared_ptr<router::MessageHandler> HandleCmdLogGetLevel(std::string service_name,
                                                             StringGetter getter);
router::Routing RouteCmdLogGetLevel(std::string service_name, StringGetter getter);

// "cmd.log.set_level": reads the request's text, parses it as a level name
// (any letter case), hands the text as received to the setter and, when that
// succeeds, switches the process-wide logger to the level, logs
// "Log level updated to <name>" at info and replies "evt.log.level_report"
// with the level's JSON name ("warning" for warn). Nothing changes when the
// value is not text, the name is unknown or the setter fails.
std::shared_ptr<router::MessageHandler> HandleCmdLogSetLevel(std::string service_name,
                                                             StringSetter setter);
router::Routing RouteCmdLogSetLevel(std::string service_name, StringSetter setter);

// A duration setting: the getter's span is replied as duration text ("1m0s");
// a set request's text is parsed as duration text (failing with
// "config: failed to parse duration: <cause>") and echoed as received.
router::Routing RouteCmdConfigGetDuration(std::string service_name, std::string setting,
                                          DurationGetter getter);
router::Routing RouteCmdConfigSetDuration(std::string service_name, std::string setting,
                                          DurationSetter setter);

// A text setting, value type "string".
router::Routing RouteCmdConfigGetString(std::string service_name, std::string setting,
                                        StringGetter getter);
router::Routing RouteCmdConfigSetString(std::string service_name, std::string setting,
                                        StringSetter setter);

// The generic builders behind the duration and text settings. T is a type
// that bus::Value holds and that nlohmann decodes (the program uses
// std::string only).
namespace detail {

// The request's value as JSON: the decoded value encoded, or the envelope's
// raw JSON value when it carries no decoded one. Fails with
// "config: failed to marshal message value: <cause>" or
// "config: failed to unmarshal message value: <cause>".
Result<nlohmann::json> MessageValueJson(const bus::VexaMessage& message);
Error UnmarshalError(const nlohmann::json& value, std::string_view value_type);
// The request's envelope, or an error for a message that carries none.
Result<const bus::VexaMessage*> Payload(const bus::Message& message);

// Decodes the request's value as T (getMessageValue).
template <typename T>
Result<T> GetMessageValue(const bus::VexaMessage& message, std::string_view value_type) {
  auto json = MessageValueJson(message);
  if (!json) return Fail(json.error());
  try {
    return json->template get<T>();
  } catch (const nlohmann::json::exception&) {
    return Fail(UnmarshalError(*json, value_type));
  }
}

template <typename T>
std::shared_ptr<router::MessageHandler> HandleCmdConfigGet(std::string service_name,
                                                           std::string setting,
                                                           std::string value_type,
                                                           std::function<T()> getter) {
  return router::NewMessageHandler(
      [service_name = std::move(service_name), reply_type = ReportType(setting),
       value_type = std::move(value_type), getter = std::move(getter)](
          const bus::Message& message) -> Result<std::optional<bus::VexaMessage>> {
        auto request = Payload(message);
        if (!request) return Fail(request.error());
        return bus::NewMessage(reply_type, service_name, value_type, bus::Value(getter()),
                               std::nullopt, std::nullopt, *request);
      });
}

template <typename T>
std::shared_ptr<router::MessageHandler> HandleCmdConfigSet(std::string service_name,
                                                           std::string setting,
                                                           std::string value_type,
                                                           std::function<Status(const T&)> setter) {
  return router::NewMessageHandler(
      [service_name = std::move(service_name), reply_type = ReportType(setting),
       value_type = std::move(value_type), setter = std::move(setter)](
          const bus::Message& message) -> Result<std::optional<bus::VexaMessage>> {
        auto request = Payload(message);
        if (!request) return Fail(request.error());
        const bus::VexaMessage& m = **request;
        if (m.value_type != value_type) {
          return Fail(Errorf("config: message value type {} does not match the expected type {}",
                             m.value_type, value_type));
        }
        auto value = GetMessageValue<T>(m, value_type);
        if (!value) return Fail(value.error());
        if (auto status = setter(*value); !status) return Fail(status.error());
        return bus::NewMessage(reply_type, service_name, value_type, bus::Value(std::move(*value)),
                               std::nullopt, std::nullopt, &m);
      });
}

template <typename T>
router::Routing RouteCmdConfigGet(std::string service_name, std::string setting,
                                  std::string value_type, std::function<T()> getter) {
  auto type = GetCommandType(setting);
  auto handler = HandleCmdConfigGet<T>(service_name, std::move(setting), std::move(value_type),
                                       std::move(getter));
  return router::NewRouting(std::move(handler), router::ForService(std::move(service_name)),
                            router::ForType(std::move(type)));
}

template <typename T>
router::Routing RouteCmdConfigSet(std::string service_name, std::string setting,
                                  std::string value_type, std::function<Status(const T&)> setter) {
  auto type = SetCommandType(setting);
  auto handler = HandleCmdConfigSet<T>(service_name, std::move(setting), std::move(value_type),
                                       std::move(setter));
  return router::NewRouting(std::move(handler), router::ForService(std::move(service_name)),
                            router::ForType(std::move(type)));
}

}  // namespace detail
}  // namespace kelvo::config
