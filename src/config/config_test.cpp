/*
 * Sends get and set commands through the configuration routes and checks the replies, the stored
 * settings and the logger. The fixture builds six routes over one Settings object; Dispatch offers
 * a message to each of them, and Reply or ErrorText checks the single answer. A handler's failure
 * also comes back as a message, an error report, so both paths are read from Dispatch. The
 * logger's level is shared by the process, so tests that depend on it set it first. The
 * MessageValueTest cases call the decoding and the generic templates directly, without the
 * fixture.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "testutil/log_capture.h"

namespace kelvo::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kService[] = "kelvo";
// Has to parse as an address, since Request fills the message's addr from it and records a test
// failure otherwise.
constexpr char kTopic[] = "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1";

// Builds a command as it would arrive from the bus. Value type and value are given separately and
// not compared, so a test can make them disagree, such as "string" with the integer 90.
bus::Message Request(std::string type, std::string value_type, bus::Value value,
                     std::string service = kService, std::string topic = kTopic) {
  bus::Message m;
  m.topic = topic;
  auto addr = bus::NewAddressFromString(topic);
  EXPECT_TRUE(addr.has_value()) << topic;
  if (addr) m.addr = *addr;
  m.payload = std::make_shared<bus::VexaMessage>(bus::NewMessage(
      std::move(type), std::move(service), std::move(value_type), std::move(value)));
  return m;
}

bus::Message StringRequest(std::string type, std::string value) {
  return Request(std::move(type), std::string(bus::kValueTypeString), std::move(value));
}

// The settings that the routes read and change, as the program's
// configuration service would hold them.
struct Settings {
  std::string log_level = "info";
  Duration polling_interval = 30s;
  std::string url = "https://api.example.com";
  std::optional<Error> fail_with;  // what the setters fail with, if set
  // Counts every call of a setter, failed ones included. A count of zero therefore proves that a
  // request was refused before its setter was reached.
  int sets = 0;

  Status Set() {
    ++sets;
    if (fail_with) return Fail(*fail_with);
    return Ok();
  }
};

// The routes as the program registers them, offered a message the way the
// router does: every accepting route runs, in order.
class CommandsTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read settings_ when a message is handled, so a test can
  // change a setting or fail_with after the routes are built.
  CommandsTest() {
    routes_ = {
        RouteCmdLogGetLevel(kService, [this] { return settings_.log_level; }),
        RouteCmdLogSetLevel(kService,
                            [this](const std::string& level) -> Status {
                              auto status = settings_.Set();
                              // The new text is kept only when Set succeeds, so a simulated
                              // storage failure leaves the old value in place. The other two
                              // setters follow the same order.
                              if (status) settings_.log_level = level;
                              return status;
                            }),
        RouteCmdConfigGetDuration(kService, "polling_interval",
                                  [this] { return settings_.polling_interval; }),
        RouteCmdConfigSetDuration(kService, "polling_interval",
                                  [this](Duration d) -> Status {
                                    auto status = settings_.Set();
                                    if (status) settings_.polling_interval = d;
                                    return status;
                                  }),
        RouteCmdConfigGetString(kService, "my_uplink_url", [this] { return settings_.url; }),
        RouteCmdConfigSetString(kService, "my_uplink_url",
                                [this](const std::string& url) -> Status {
                                  auto status = settings_.Set();
                                  if (status) settings_.url = url;
                                  return status;
                                }),
    };
  }

  std::vector<bus::Message> Dispatch(const bus::Message& m) {
    std::vector<bus::Message> out;
    for (const auto& route : routes_) {
      if (!route.Vote(m)) continue;
      // Handle returns an optional message. Refusals arrive here as error reports, while a message
      // that no route accepts leaves the result empty.
      if (auto reply = route.Handler()->Handle(m)) out.push_back(std::move(*reply));
    }
    return out;
  }

  // The one reply to `m`, checked to be a string reply of `type` to it.
  std::string Reply(const bus::Message& m, const std::string& type) {
    auto replies = Dispatch(m);
    EXPECT_EQ(replies.size(), 1u) << m.payload->type;
    // EXPECT does not stop the function, so this return keeps the code below from indexing an
    // empty vector or following a null payload.
    if (replies.size() != 1 || !replies[0].payload) return "<no reply>";
    const bus::VexaMessage& reply = *replies[0].payload;
    EXPECT_EQ(reply.type, type);
    EXPECT_EQ(reply.service, kService);
    EXPECT_EQ(reply.value_type, "string");
    // Ties the reply to its request: the handlers pass the request when they build the reply, and
    // its uid becomes the correlation id.
    EXPECT_EQ(reply.correlation_id, m.payload->uid);
    EXPECT_EQ(replies[0].addr.msg_type, "evt");
    auto value = reply.GetStringValue();
    EXPECT_TRUE(value.has_value());
    return value.value_or("<not text>");
  }

  // The text of the error report that answers `m`.
  std::string ErrorText(const bus::Message& m) {
    auto replies = Dispatch(m);
    EXPECT_EQ(replies.size(), 1u) << m.payload->type;
    if (replies.size() != 1 || !replies[0].payload) return "<no reply>";
    const bus::VexaMessage& report = *replies[0].payload;
    EXPECT_EQ(report.type, "evt.error.report");
    EXPECT_EQ(report.correlation_id, m.payload->uid);
    // A report without the "msg" property yields a marker text, so the caller's comparison fails
    // with something readable instead of at() throwing.
    if (!report.properties || !report.properties->contains("msg")) return "<no msg>";
    return report.properties->at("msg");
  }

  Settings settings_;
  std::vector<router::Routing> routes_;
};

// A set is answered with the text it was sent, a get with the formatted span: 90s is echoed as
// "90s" and then read as "1m30s", 1m as "1m" and then "1m0s". The value of a get request is not
// looked at, hence "ignored".
TEST_F(CommandsTest, DurationIsEchoedAsReceivedAndReportedAsDurationText) {
  EXPECT_EQ(Reply(StringRequest("cmd.config.set_polling_interval", "90s"),
                  "evt.config.polling_interval_report"),
            "90s");
  EXPECT_EQ(settings_.polling_interval, 90s);
  EXPECT_EQ(Reply(StringRequest("cmd.config.get_polling_interval", "ignored"),
                  "evt.config.polling_interval_report"),
            "1m30s");

  EXPECT_EQ(Reply(StringRequest("cmd.config.set_polling_interval", "1m"),
                  "evt.config.polling_interval_report"),
            "1m");
  EXPECT_EQ(Reply(StringRequest("cmd.config.get_polling_interval", ""),
                  "evt.config.polling_interval_report"),
            "1m0s");
  // Zero and negative spans go to the setter unchanged.
  Reply(StringRequest("cmd.config.set_polling_interval", "-5s"),
        "evt.config.polling_interval_report");
  // Range checks are the setter's business; the route only refuses text that is not a duration.
  EXPECT_EQ(settings_.polling_interval, -5s);
}

TEST_F(CommandsTest, TextSettingIsStoredAndReported) {
  EXPECT_EQ(Reply(StringRequest("cmd.config.set_my_uplink_url", "https://api.other.example"),
                  "evt.config.my_uplink_url_report"),
            "https://api.other.example");
  EXPECT_EQ(settings_.url, "https://api.other.example");
  // The get route reads what the set route stored through the other callback, so this covers both
  // ends of the setting.
  EXPECT_EQ(
      Reply(StringRequest("cmd.config.get_my_uplink_url", ""), "evt.config.my_uplink_url_report"),
      "https://api.other.example");
}

TEST_F(CommandsTest, RefusedSetRequestsChangeNothing) {
  struct Case {
    const char* name;
    bus::Message request;
    std::string want;
  };
  // The rows fail at successive steps. First the envelope's value type is compared, then the value
  // is decoded, then the text is parsed as a duration. The integer 90 marked as "string" passes
  // the first step and fails the second. A value of std::monostate with no raw JSON leaves empty
  // input, hence the unexpected end.
  const std::vector<Case> cases = {
      {"int value type", Request("cmd.config.set_polling_interval", "int", int64_t{90}),
       "config: message value type int does not match the expected type string"},
      {"not a duration", StringRequest("cmd.config.set_polling_interval", "abc"),
       R"(config: failed to parse duration: time: invalid duration "abc")"},
      {"no unit", StringRequest("cmd.config.set_polling_interval", "90"),
       R"(config: failed to parse duration: time: missing unit in duration "90")"},
      {"string type holding a number",
       Request("cmd.config.set_polling_interval", "string", int64_t{90}),
       "config: failed to unmarshal message value: json: cannot unmarshal number into a value "
       "of type string"},
      {"string type holding nothing",
       Request("cmd.config.set_my_uplink_url", "string", std::monostate{}),
       "config: failed to unmarshal message value: unexpected end of JSON input"},
      {"text setting with bool type", Request("cmd.config.set_my_uplink_url", "bool", true),
       "config: message value type bool does not match the expected type string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(c.request), c.want) << c.name;
  }
  // No row may reach a setter; unchanged values alone would not show that one had been called.
  EXPECT_EQ(settings_.sets, 0);
  EXPECT_EQ(settings_.polling_interval, 30s);
  EXPECT_EQ(settings_.url, "https://api.example.com");
}

TEST_F(CommandsTest, SetterFailureIsReportedUnchanged) {
  // Wrap puts its message before the cause with a colon between them. The routes must report that
  // text as it is, with no prefix of their own.
  settings_.fail_with = Wrap("storage: cannot save a configuration file at path data/config.json",
                             Error("disk full"));
  EXPECT_EQ(ErrorText(StringRequest("cmd.config.set_polling_interval", "10s")),
            "storage: cannot save a configuration file at path data/config.json: disk full");
  EXPECT_EQ(ErrorText(StringRequest("cmd.config.set_my_uplink_url", "x")),
            "storage: cannot save a configuration file at path data/config.json: disk full");
  // Both requests got as far as their setter, so the errors come from there and not from an
  // earlier check.
  EXPECT_EQ(settings_.sets, 2);
}

TEST(MessageValueTest, DecodesTheValueOrItsRawJson) {
  struct Case {
    const char* name;
    bus::VexaMessage message;
    std::optional<std::string> want;  // nullopt: fails with `error`
    std::string error;
  };
  // The null messages carry no decoded value, so decoding falls back to value_obj, which is JSON
  // text: with its quotes "from raw" is a string, 12 is a number and { does not parse.
  bus::VexaMessage raw_string = bus::NewNullMessage("cmd.x", kService);
  raw_string.value_obj = R"("from raw")";
  bus::VexaMessage raw_number = bus::NewNullMessage("cmd.x", kService);
  raw_number.value_obj = "12";
  bus::VexaMessage raw_broken = bus::NewNullMessage("cmd.x", kService);
  raw_broken.value_obj = "{";
  // The last two rows fail at different steps. NaN cannot be encoded as JSON at all, whereas the
  // list encodes well and then cannot be decoded as a string.
  const std::vector<Case> cases = {
      {"text", bus::NewStringMessage("cmd.x", kService, "abc"), "abc", ""},
      {"raw text", raw_string, "from raw", ""},
      {"raw number", raw_number, std::nullopt,
       "config: failed to unmarshal message value: json: cannot unmarshal number into a value "
       "of type string"},
      {"raw broken", raw_broken, std::nullopt,
       "config: failed to unmarshal message value: invalid JSON value"},
      {"NaN", bus::NewFloatMessage("cmd.x", kService, std::nan("")), std::nullopt,
       "config: failed to marshal message value: json: unsupported value: NaN"},
      {"list", bus::NewMessage("cmd.x", kService, "str_array", bus::StrArray{"a"}), std::nullopt,
       "config: failed to unmarshal message value: json: cannot unmarshal array into a value of "
       "type string"},
  };
  for (const auto& c : cases) {
    // The "string" argument only supplies the type name for the error text. GetMessageValue does
    // not compare it with the message's value type; the set handler does that before calling it.
    auto got = detail::GetMessageValue<std::string>(c.message, "string");
    if (c.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

// Uses the templates with int64_t, a type that the text and duration routes never give them. The 7
// is encoded as a JSON number, decoded again as int64_t, handed to the setter and sent back in the
// report.
TEST(MessageValueTest, GenericSettingsDecodeTheirOwnType) {
  int64_t stored = 0;
  auto route = detail::RouteCmdConfigSet<int64_t>(kService, "retries", "int",
                                                  [&](const int64_t& v) -> Status {
                                                    stored = v;
                                                    return Ok();
                                                  });
  auto request = Request("cmd.config.set_retries", "int", int64_t{7});
  ASSERT_TRUE(route.Vote(request));
  auto reply = route.Handler()->Handle(request);
  ASSERT_TRUE(reply.has_value() && reply->payload);
  EXPECT_EQ(reply->payload->type, "evt.config.retries_report");
  EXPECT_EQ(reply->payload->value_type, "int");
  // A reply that holds no integer gives -1 here and so fails the comparison instead of reading an
  // empty result.
  EXPECT_EQ(reply->payload->GetIntValue().value_or(-1), 7);
  EXPECT_EQ(stored, 7);
}

TEST_F(CommandsTest, LogLevelGetRepliesTheStoredText) {
  // A get returns the getter's text untouched. The same text in a set request would be answered
  // with "warning".
  settings_.log_level = "WARN";
  EXPECT_EQ(Reply(StringRequest("cmd.log.get_level", ""), "evt.log.level_report"), "WARN");
}

TEST_F(CommandsTest, LogLevelSetStoresTextSwitchesLoggerAndRepliesJsonName) {
  struct Case {
    const char* text;
    log::Level level;
    const char* reply;
    // Whether the confirmation at info level gets through. It is written after the switch, so the
    // new level decides: warn and error suppress it.
    bool info_written;
  };
  // Letter case does not matter, and "warning" is accepted as another name for warn.
  const std::vector<Case> cases = {
      {"WARN", log::Level::kWarn, "warning", false},
      {"warning", log::Level::kWarn, "warning", false},
      {"Debug", log::Level::kDebug, "debug", true},
      {"TRACE", log::Level::kTrace, "trace", true},
      {"info", log::Level::kInfo, "info", true},
      {"error", log::Level::kError, "error", false},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so that the counts below cover one level change only.
    testutil::LogCapture logs;
    // The previous row may have left the logger at any level; each row starts from info.
    log::SetLevel(log::Level::kInfo);
    EXPECT_EQ(Reply(StringRequest("cmd.log.set_level", c.text), "evt.log.level_report"), c.reply)
        << c.text;
    // The setting keeps the text exactly as sent, whereas the reply and the log line use the
    // level's own name.
    EXPECT_EQ(settings_.log_level, c.text);
    EXPECT_EQ(log::GetLevel(), c.level) << c.text;
    EXPECT_EQ(logs.CountExact(std::string("Log level updated to ") + c.reply),
              c.info_written ? 1 : 0)
        << c.text;
  }
}

TEST_F(CommandsTest, RefusedLogLevelChangesNeitherSettingNorLogger) {
  struct Case {
    const char* name;
    bus::Message request;
    std::optional<Error> setter_error;
    std::string want;  // empty: the envelope's own value-type error
  };
  // The three refusals come in the order of the handler's work: an envelope that is not text and
  // an unknown name stop it before the setter, and the last row fails inside the setter.
  const std::vector<Case> cases = {
      {"unknown name", StringRequest("cmd.log.set_level", "verbose"), std::nullopt,
       R"(not a valid log level: "verbose")"},
      {"not text", Request("cmd.log.set_level", "int", int64_t{4}), std::nullopt, ""},
      {"setter fails", StringRequest("cmd.log.set_level", "debug"),
       Error("storage: cannot save a configuration file"),
       "storage: cannot save a configuration file"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    log::SetLevel(log::Level::kInfo);
    // Assigned in every row, so a row without a setter error also clears one left by an earlier
    // row.
    settings_.fail_with = c.setter_error;
    // All rows share the fixture and its counter, so each row compares against the count at its
    // start.
    const int sets_before = settings_.sets;
    std::string want = c.want;
    // The expected text is taken from the same envelope, so the full wording is not repeated here;
    // only its beginning is fixed below.
    if (want.empty()) {
      auto envelope_error = c.request.payload->GetStringValue();
      ASSERT_FALSE(envelope_error.has_value()) << c.name;
      want = envelope_error.error().Text();
      EXPECT_THAT(want, StartsWith("wrong value type. expected string")) << c.name;
    }
    EXPECT_EQ(ErrorText(c.request), want) << c.name;
    EXPECT_EQ(settings_.log_level, "info") << c.name;
    // With a failing setter this holds only because the handler switches the logger after the
    // setter has succeeded.
    EXPECT_EQ(log::GetLevel(), log::Level::kInfo) << c.name;
    EXPECT_EQ(logs.Count("Log level updated"), 0) << c.name;
    // One call is expected only where the setter itself fails; the other refusals must come before
    // it.
    EXPECT_EQ(settings_.sets - sets_before, c.setter_error ? 1 : 0) << c.name;
  }
}

TEST_F(CommandsTest, RoutesTakeOnlyTheirServiceAndType) {
  struct Case {
    const char* type;
    std::string service;
    std::string topic;
    std::size_t taken;
  };
  // Service and type must match in full. "serv" and "kelvo2" are not the service, an empty service
  // is no wildcard, and a longer type that begins with a known one is not taken. The routes' own
  // report type is not taken either, so a reply cannot trigger them again.
  const std::vector<Case> cases = {
      {"cmd.log.get_level", kService, kTopic, 1},
      // The topic is not examined.
      {"cmd.log.get_level", kService, "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1", 1},
      {"cmd.config.get_polling_interval", kService, kTopic, 1},
      {"cmd.log.get_level", "serv", kTopic, 0},
      {"cmd.config.get_polling_interval", "kelvo2", kTopic, 0},
      {"cmd.config.set_my_uplink_url", "", kTopic, 0},
      {"cmd.config.get_ping_interval", kService, kTopic, 0},
      {"cmd.config.get_polling_interval_x", kService, kTopic, 0},
      {"evt.config.polling_interval_report", kService, kTopic, 0},
  };
  for (const auto& c : cases) {
    auto request = Request(c.type, "string", std::string("1s"), c.service, c.topic);
    // Each route that takes a message adds one reply, an error report included, so the size tells
    // how many routes accepted it.
    EXPECT_EQ(Dispatch(request).size(), c.taken) << c.type << " / " << c.service;
  }
  // The only set command in the table has an empty service and is taken by no route, so no setter
  // may have run.
  EXPECT_EQ(settings_.sets, 0);
}

TEST(CommandTypesTest, AreFormedFromTheSettingName) {
  EXPECT_EQ(GetCommandType("ping_interval"), "cmd.config.get_ping_interval");
  EXPECT_EQ(SetCommandType("ping_interval"), "cmd.config.set_ping_interval");
  // In a report the setting's name stands before the suffix, while in the two commands it comes
  // last.
  EXPECT_EQ(ReportType("ping_interval"), "evt.config.ping_interval_report");
}

}  // namespace
}  // namespace kelvo::config
