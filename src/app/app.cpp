/*
 * Answers the app-management commands and builds the app's background tasks. A route pairs a
 * filter on service and command type with a handler that takes the request's envelope, calls the
 * app or reads the lifecycle and the store, and wraps the resulting JSON in a reply tied to the
 * request. The five handlers that change the app share the lock from RouteAppConfig, while the
 * three that report run without it. When the app itself fails to configure, uninstall, reset,
 * authorize or log out, the sender still gets a regular reply that says so.
 */
#include "app/app.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "config/config.h"
#include "router/voter.h"
#include "storage/json_members.h"

namespace kelvo::app {
namespace {

// Command types, each matched by exactly one route below.
constexpr char kCmdAppGetState[] = "cmd.app.get_state";
constexpr char kCmdConfigGetExtendedReport[] = "cmd.config.get_extended_report";
constexpr char kCmdAppGetManifest[] = "cmd.app.get_manifest";
constexpr char kCmdConfigExtendedSet[] = "cmd.config.extended_set";
constexpr char kCmdAppUninstall[] = "cmd.app.uninstall";
constexpr char kCmdAppReset[] = "cmd.app.reset";
constexpr char kCmdAuthSetTokens[] = "cmd.auth.set_tokens";
constexpr char kCmdAuthLogout[] = "cmd.auth.logout";

// Reply types. They don't map one to one to commands: set_tokens and logout both answer with the
// auth status report.
constexpr char kEvtAppStateReport[] = "evt.app.state_report";
constexpr char kEvtConfigExtendedReport[] = "evt.config.extended_report";
constexpr char kEvtAppManifestReport[] = "evt.app.manifest_report";
constexpr char kEvtAppConfigReport[] = "evt.app.config_report";
constexpr char kEvtAppUninstallReport[] = "evt.app.uninstall_report";
constexpr char kEvtAppConfigActionReport[] = "evt.app.config_action_report";
constexpr char kEvtAuthStatusReport[] = "evt.auth.status_report";

// Members of the configuration that hold secrets: published as "".
const char* const kSecretMembers[] = {"mqtt_server_password", "my_uplink_access_token",
                                      "my_uplink_refresh_token"};

using Reply = Result<std::optional<bus::VexaMessage>>;

// Copies a parsed value to the writer, calling itself for nested objects and arrays. The ordered
// JSON type keeps members in the order they were read, so the output has the same member order as
// the input.
void WriteOrdered(JsonWriter& w, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.BeginObject();
      for (const auto& [key, value] : v.items()) {
        w.Key(key);
        WriteOrdered(w, value);
      }
      w.EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.BeginArray();
      for (const auto& value : v) WriteOrdered(w, value);
      w.EndArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    // The parser picks the number type by form: -5 arrives here, 5 as unsigned and 5.0 as float.
    // Separate cases keep large 64-bit integers from losing digits in a double.
    case nlohmann::ordered_json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    // Reached by null, and by the binary and discarded kinds, which don't occur inside a value
    // parsed from JSON text.
    default:
      w.Null();
      break;
  }
}

// For a value that is well-formed JSON but of the wrong kind, such as an array where a record is
// needed; record is just the name shown in the text.
Error NotAnObject(const nlohmann::json& value, std::string_view record) {
  return Errorf("json: cannot unmarshal {} into {}", storage::JsonTypeName(value), record);
}

// The pointer is borrowed from the message and is valid only as long as the message holds its
// payload. Handlers call this first, because without an envelope there is no request to tie a
// reply to.
Result<const bus::VexaMessage*> Payload(const bus::Message& message) {
  if (!message.payload) return Fail("message carries no envelope");
  return message.payload.get();
}

// Takes the JSON as a Result so that callers can pass a serializing call straight in; if that call
// failed, its error is returned and no message is built.
Result<bus::VexaMessage> ObjectReply(std::string type, const std::string& service,
                                     Result<std::string> json, const bus::VexaMessage& request) {
  if (!json) return Fail(json.error());
  return bus::NewObjectMessage(std::move(type), service, bus::RawJson{std::move(*json)},
                               std::nullopt, std::nullopt, &request);
}

// Works for a record type that has WriteJson(JsonWriter&); a writing error shows up in the result
// of Finish.
template <typename Record>
Result<std::string> Serialize(const Record& record) {
  JsonWriter w;
  record.WriteJson(w);
  return w.Finish();
}

// The reply to a configuration or an uninstall.
Result<std::string> ConfigurationReport(const Status& outcome, const lifecycle::Lifecycle& lc) {
  JsonWriter w;
  w.BeginObject();
  w.Key("op_status").String(outcome ? "ok" : "error");
  w.Key("op_error")
      .String(outcome ? std::string()
                      : "failed to configure the application: " + outcome.error().Text());
  w.Key("app_state");
  // Read after the operation has run, so the reply shows the states it left behind, after a
  // failure too.
  lc.GetAllStates().WriteJson(w);
  w.EndObject();
  return w.Finish();
}

// The status is the lifecycle's state at the time of the call, so call this after the login or
// logout attempt. An empty error_text means that the attempt succeeded; error_code is written as
// "" either way.
Result<std::string> AuthenticationReport(const lifecycle::Lifecycle& lc,
                                         const std::string& error_text) {
  JsonWriter w;
  w.BeginObject();
  w.Key("status").String(lc.AuthState());
  w.Key("error_text").String(error_text);
  w.Key("error_code").String("");
  w.EndObject();
  return w.Finish();
}

// A failed outcome is logged and still answered, with op_status "error". The handler itself fails
// only if the reply cannot be built.
Reply MakeConfigurationReply(const RouteAppConfig& c, const bus::Message& message,
                             const bus::VexaMessage& request, std::string reply_type,
                             const Status& outcome) {
  if (!outcome) {
    log::Error("failed to configure the application", {{"error", outcome.error()},
                                                       {"topic", message.topic},
                                                       {"service", request.service},
                                                       {"type", request.type}});
  }
  auto reply = ObjectReply(std::move(reply_type), c.service_name,
                           ConfigurationReport(outcome, *c.lifecycle), request);
  if (!reply) return Fail(reply.error());
  return std::optional<bus::VexaMessage>(std::move(*reply));
}

router::Routing Route(const RouteAppConfig& c, const char* type,
                      std::shared_ptr<router::MessageHandler> handler) {
  return router::NewRouting(std::move(handler), router::ForService(c.service_name),
                            router::ForType(type));
}

// Hands over the one locker of the configuration, so that handlers made with these options share a
// lock. Use it for a new command that changes the app.
std::vector<router::MessageHandlerOption> Locked(const RouteAppConfig& c) {
  return {router::WithExternalLock(c.locker)};
}

// Votes false once, at the task's first run (its start), and true after.
class NotAtStart : public task::Voter {
 public:
  // exchange stores true and returns the old value in one atomic step: false for the first caller,
  // true from the second on. The flag belongs to one task; if two tasks shared it, only one of
  // them would skip its first run.
  bool Vote() override { return started_.exchange(true); }

 private:
  std::atomic<bool> started_{false};
};

}  // namespace

// Writes the model to text, parses that text, empties the secrets and writes it out again. The
// detour through JSON lets it handle a record of a type it doesn't know. A new secret member has
// to be added to kSecretMembers, or it is published with its value.
Result<std::string> PublishedConfiguration(const storage::Storage& store) {
  if (!store.Model()) return Fail("no configuration record");
  JsonWriter w;
  store.WriteModel(w);
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  nlohmann::ordered_json record;
  // The parser reports bad text by throwing; the exception becomes an error result here, like the
  // other failures of this function.
  try {
    record = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("cannot read the configuration record", Error(e.what()));
  }
  if (record.is_object()) {
    for (const char* key : kSecretMembers) {
      // The contains check matters because operator[] would add a missing key: a record without
      // tokens would otherwise be published with empty ones.
      if (record.contains(key)) record[key] = "";
    }
  }
  JsonWriter out;
  WriteOrdered(out, record);
  return out.Finish();
}

// The lambda keeps its own copy of c, and with it shared ownership of the lifecycle, store and
// app, so the caller's configuration need not outlive the route. The same holds for the other
// routes.
router::Routing RouteCmdAppGetState(const RouteAppConfig& c) {
  return Route(c, kCmdAppGetState,
               router::NewMessageHandler([c](const bus::Message& message) -> Reply {
                 auto request = Payload(message);
                 if (!request) return Fail(request.error());
                 auto reply = ObjectReply(kEvtAppStateReport, c.service_name,
                                          c.lifecycle->GetAllStates().SerializeToJson(), **request);
                 if (!reply) return Fail(reply.error());
                 return std::optional<bus::VexaMessage>(std::move(*reply));
               }));
}

router::Routing RouteCmdConfigGetExtendedReport(const RouteAppConfig& c) {
  return Route(c, kCmdConfigGetExtendedReport,
               router::NewMessageHandler([c](const bus::Message& message) -> Reply {
                 auto request = Payload(message);
                 if (!request) return Fail(request.error());
                 // If the record can't be read or written, ObjectReply passes that error on and no
                 // report is made.
                 auto reply = ObjectReply(kEvtConfigExtendedReport, c.service_name,
                                          PublishedConfiguration(*c.config_store), **request);
                 if (!reply) return Fail(reply.error());
                 return std::optional<bus::VexaMessage>(std::move(*reply));
               }));
}

// The request must carry a string. "manifest_state" gives the manifest together with the current
// states and configuration; another string gives it as the app returned it.
router::Routing RouteCmdAppGetManifest(const RouteAppConfig& c) {
  return Route(c, kCmdAppGetManifest,
               router::NewMessageHandler([c](const bus::Message& message) -> Reply {
                 auto request = Payload(message);
                 if (!request) return Fail(request.error());
                 auto mode = (*request)->GetStringValue();
                 if (!mode) return Fail("provided value has an incorrect format", mode.error());
                 auto manifest = c.app->GetManifest();
                 if (!manifest) return Fail("failed to retrieve the manifest", manifest.error());
                 if (*mode == "manifest_state") {
                   (*manifest)->app_state = c.lifecycle->GetAllStates();
                   // Takes the published form and not the store's own record, so the secrets are
                   // already emptied when the configuration goes into the manifest.
                   auto config = PublishedConfiguration(*c.config_store);
                   if (!config) return Fail(config.error());
                   (*manifest)->config_state = nlohmann::ordered_json::parse(*config);
                 }
                 auto reply = ObjectReply(kEvtAppManifestReport, c.service_name,
                                          (*manifest)->SerializeToJson(), **request);
                 if (!reply) return Fail(reply.error());
                 return std::optional<bus::VexaMessage>(std::move(*reply));
               }));
}

// A value that can't be read, isn't an object or can't be decoded becomes a failed outcome instead
// of an early return. The sender therefore still gets a configuration report, with op_status
// "error" and the reason in op_error.
router::Routing RouteCmdConfigExtendedSet(const RouteAppConfig& c) {
  return Route(
      c, kCmdConfigExtendedSet,
      router::NewMessageHandler(
          std::make_shared<router::MessageProcessorFn>([c](const bus::Message& message) -> Reply {
            auto request = Payload(message);
            if (!request) return Fail(request.error());
            // Decodes into a new record and not into the store's current one, so a request that
            // fails halfway leaves the configuration in use untouched.
            auto record = c.config_factory();
            Status outcome = Ok();
            auto value = config::detail::MessageValueJson(**request);
            if (!value) {
              outcome = Fail(value.error());
            } else if (!value->is_object()) {
              outcome = Fail(NotAnObject(*value, "the configuration record"));
            } else {
              outcome = record->ReadJson(*value);
            }
            // Runs only after the whole record was decoded, so the app isn't handed a partly
            // filled one; its own result then replaces the outcome.
            if (outcome) outcome = c.app->Configure(record);
            return MakeConfigurationReply(c, message, **request, kEvtAppConfigReport, outcome);
          }),
          Locked(c)));
}

router::Routing RouteCmdAppUninstall(const RouteAppConfig& c) {
  return Route(
      c, kCmdAppUninstall,
      router::NewMessageHandler(
          std::make_shared<router::MessageProcessorFn>([c](const bus::Message& message) -> Reply {
            auto request = Payload(message);
            if (!request) return Fail(request.error());
            // The request's value isn't looked at: the command alone triggers the uninstall. The
            // reply is built afterwards and so needs the lifecycle to be usable still.
            Status outcome = c.app->Uninstall();
            return MakeConfigurationReply(c, message, **request, kEvtAppUninstallReport, outcome);
          }),
          Locked(c)));
}

// Wraps a button action into a locked handler. The action has no error result of its own, so it
// must put a failure into the response it returns, as the reset action does.
std::shared_ptr<router::MessageHandler> HandleConfigActionCommand(const RouteAppConfig& c,
                                                                  std::string reply_type,
                                                                  ConfigAction action) {
  return router::NewMessageHandler(
      std::make_shared<router::MessageProcessorFn>(
          [c, reply_type = std::move(reply_type),
           action = std::move(action)](const bus::Message& message) -> Reply {
            auto request = Payload(message);
            if (!request) return Fail(request.error());
            auto text = (*request)->GetStringValue();
            auto response = action(text ? *text : std::string());
            // reply_type is copied, not moved, because the same handler serves later requests too.
            auto reply = ObjectReply(reply_type, c.service_name, Serialize(response), **request);
            if (!reply) return Fail(reply.error());
            return std::optional<bus::VexaMessage>(std::move(*reply));
          }),
      Locked(c));
}

// The action ignores the request's text. On failure the cause goes to the log, while the sender
// sees a fixed text and next is "ok"; on success next is "reload".
router::Routing RouteCmdAppReset(const RouteAppConfig& c, std::shared_ptr<ResettableApp> app) {
  auto action = [app](const std::string&) {
    manifest::ButtonActionResponse response{.operation = kCmdAppReset};
    if (auto reset = app->Reset(); !reset) {
      log::Error("failed to reset the application", {{"error", reset.error()}});
      response.operation_status = "error";
      response.next = "ok";
      response.error_text = "failed to reset the application";
    } else {
      response.operation_status = "ok";
      response.next = "reload";
    }
    return response;
  };
  return Route(c, kCmdAppReset, HandleConfigActionCommand(c, kEvtAppConfigActionReport, action));
}

router::Routing RouteCmdAuthSetTokens(const RouteAppConfig& c,
                                      std::shared_ptr<AuthorizableApp> app) {
  return Route(
      c, kCmdAuthSetTokens,
      router::NewMessageHandler(
          std::make_shared<router::MessageProcessorFn>(
              [c, app](const bus::Message& message) -> Reply {
                auto request = Payload(message);
                if (!request) return Fail(request.error());
                auto value = config::detail::MessageValueJson(**request);
                // The first problem decides the error: an unreadable value, then one that isn't an
                // object, then a failure to decode the tokens.
                Result<auth::OAuth2TokenResponse> tokens =
                    !value ? Result<auth::OAuth2TokenResponse>(std::unexpected(value.error()))
                    : !value->is_object() ? Result<auth::OAuth2TokenResponse>(std::unexpected(
                                                NotAnObject(*value, "OAuth2TokenResponse")))
                                          : auth::DecodeOAuth2TokenResponse(*value);
                // Unlike the configuration command, a malformed value ends here with an error and
                // no status report, and Authorize isn't called.
                if (!tokens) {
                  return Fail("provided authorization credentials have an invalid format",
                              tokens.error());
                }
                std::string error_text;
                // A refused login is not a handler error: the cause is logged, and the sender gets
                // a status report with a short fixed text.
                if (auto authorized = app->Authorize(*tokens); !authorized) {
                  log::Error("application: failed to authorize", {{"error", authorized.error()}});
                  error_text = "failed to authorize";
                }
                auto reply = ObjectReply(kEvtAuthStatusReport, c.service_name,
                                         AuthenticationReport(*c.lifecycle, error_text), **request);
                if (!reply) return Fail(reply.error());
                return std::optional<bus::VexaMessage>(std::move(*reply));
              }),
          Locked(c)));
}

// Takes the wider LogoutableApp, as it needs nothing but Logout. RouteApp still adds this route
// only for an AuthorizableApp.
router::Routing RouteCmdAuthLogout(const RouteAppConfig& c, std::shared_ptr<LogoutableApp> app) {
  return Route(c, kCmdAuthLogout,
               router::NewMessageHandler(
                   std::make_shared<router::MessageProcessorFn>(
                       [c, app](const bus::Message& message) -> Reply {
                         auto request = Payload(message);
                         if (!request) return Fail(request.error());
                         std::string error_text;
                         if (auto out = app->Logout(); !out) {
                           log::Error("application: failed to logout", {{"error", out.error()}});
                           error_text = "failed to logout";
                         }
                         auto reply =
                             ObjectReply(kEvtAuthStatusReport, c.service_name,
                                         AuthenticationReport(*c.lifecycle, error_text), **request);
                         if (!reply) return Fail(reply.error());
                         return std::optional<bus::VexaMessage>(std::move(*reply));
                       }),
                   Locked(c)));
}

// An app with no optional ability gets five routes, a resettable one six, and one that is also
// authorizable eight.
std::vector<router::Routing> RouteApp(const RouteAppConfig& c) {
  std::vector<router::Routing> routes = {RouteCmdAppGetState(c), RouteCmdConfigGetExtendedReport(c),
                                         RouteCmdAppGetManifest(c), RouteCmdConfigExtendedSet(c),
                                         RouteCmdAppUninstall(c)};
  // App and ResettableApp are unrelated types, so the cast succeeds only if the app's class
  // derives from both. It yields null otherwise, and the result shares ownership with c.app.
  if (auto resettable = std::dynamic_pointer_cast<ResettableApp>(c.app)) {
    routes.push_back(RouteCmdAppReset(c, resettable));
  }
  if (auto authorizable = std::dynamic_pointer_cast<AuthorizableApp>(c.app)) {
    routes.push_back(RouteCmdAuthSetTokens(c, authorizable));
    routes.push_back(RouteCmdAuthLogout(c, authorizable));
  }
  return routes;
}

// Gives up to four tasks: two for an app that can initialize and two for one that can check
// itself. With neither ability the list is empty.
task::Tasks TaskApp(std::shared_ptr<App> app, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                    TaskAppSettings settings) {
  task::Tasks tasks;
  if (auto initializable = std::dynamic_pointer_cast<InitializableApp>(app)) {
    // The first attempt and the retry share this handler. A failure sets the startup error state,
    // which is what lets the retry task run. Success sets no state here: leaving the startup error
    // is up to the application, and retries go on until it does.
    auto handler = [initializable, lifecycle, retry = settings.initialization_retry] {
      if (auto initialized = initializable->Initialize(); !initialized) {
        lifecycle->SetAppState(lifecycle::kAppStateStartupError);
        log::Error(
            "application: failed to initialize, retrying in " + FormatDuration(retry) + "...",
            {{"error", initialized.error()}});
      }
    };
    tasks.push_back(task::New(handler, Duration::zero()));
    // The manager runs a periodic task at once when it starts; the retry must
    // wait one interval after the first attempt, so its first run is skipped.
    tasks.push_back(task::New(
        handler, settings.initialization_retry,
        {std::make_shared<NotAtStart>(), task::WhenAppEncounteredStartupError(lifecycle)}));
  }
  if (auto checkable = std::dynamic_pointer_cast<CheckableApp>(app)) {
    // A failure is only logged. The connection state that the faster check votes on isn't set
    // here, so it has to be updated elsewhere, for instance by the app's own Check.
    auto check = [checkable] {
      if (auto checked = checkable->Check(); !checked) {
        log::Error("application: failed to check application status", {{"error", checked.error()}});
      }
    };
    tasks.push_back(task::New(check, settings.check, {task::WhenAppIsRunning(lifecycle)}));
    // Reads the connection state at each vote, so the faster check starts and stops with the
    // connection and needs no new task.
    auto disconnected = std::make_shared<task::VoterFn>([lifecycle] {
      return lifecycle->ConnectionState() == lifecycle::kConnectionStateDisconnected;
    });
    // Runs beside the regular check, not in its place: with the default settings a disconnected
    // app is checked every minute as well as every 30 minutes.
    tasks.push_back(
        task::New(check, settings.recheck, {task::WhenAppIsRunning(lifecycle), disconnected}));
  }
  return tasks;
}

}  // namespace kelvo::app
