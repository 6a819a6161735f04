/*
 * Tests the message handler through its public functions, with small lambdas as processors. The
 * parameterized suites cover how a request address maps to the reply address, what an error report
 * contains, and whether the lock is freed for each way a processor can end. The remaining tests
 * cover empty outcomes, silenced errors, a busy lock and a request without an envelope. Requests
 * are built from topic strings, so addresses pass through the real parser and serializer.
 */
#include "router/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelvo::router {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using ProcessResult = Result<std::optional<bus::VexaMessage>>;

// The two topics differ in resource type: this one is "dev" with a service level, the next is "ad"
// without one. The difference decides whether an error report gets a storage strategy.
constexpr char kHeaterCmdTopic[] = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
constexpr char kAppCmdTopic[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";

bus::Message HandlerRequest(const std::string& topic, std::string service = "water_heater",
                     std::string type = "cmd.mode.set") {
  bus::Message m;
  m.topic = topic;
  auto addr = bus::NewAddressFromString(topic);
  // EXPECT is used because gtest's ASSERT macros cannot return from a function that gives back a
  // value. The check below therefore keeps a failed parse from being dereferenced.
  EXPECT_TRUE(addr.has_value()) << topic;
  if (addr) m.addr = *addr;
  m.payload = std::make_shared<bus::VexaMessage>(
      bus::NewStringMessage(std::move(type), std::move(service), "eco"));
  return m;
}

// Links the reply to the request's envelope, as a real processor would, but always names the same
// service whatever the request says.
ProcessResult Reply(const bus::Message& request) {
  return bus::NewStringMessage("evt.mode.report", "water_heater", "eco", std::nullopt, std::nullopt,
                               request.payload.get());
}

struct AddressCase {
  const char* name;
  const char* request_topic;
  const char* reply_topic;
};

class ReplyAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ReplyAddressTest, ReplyGoesToEventFormOfRequestAddress) {
  auto request = HandlerRequest(GetParam().request_topic);
  bus::VexaMessage sent;
  auto handler = NewMessageHandler([&](const bus::Message& m) -> ProcessResult {
    // Keeps a copy of what the processor returned, so the uid check below can show that the
    // handler passes that envelope on instead of making a new one.
    sent = *Reply(m).value();
    return sent;
  });

  auto reply = handler->Handle(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->addr.Serialize(), GetParam().reply_topic);
  // Checked apart from the serialized text, so the field itself must be empty too.
  EXPECT_EQ(reply->addr.global_prefix, "");
  ASSERT_NE(reply->payload, nullptr);
  EXPECT_EQ(reply->payload->uid, sent.uid);
  EXPECT_EQ(reply->payload->type, "evt.mode.report");
  // The request the transport shares with other consumers is left alone.
  EXPECT_EQ(request.addr.Serialize(), GetParam().request_topic);
}

// Only the message type and the global prefix may change. For example,
// "hub7/pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1" is answered at "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1", while
// the "j1c1" payload type is kept. A request that is already "rsp" also becomes "evt", and the
// discovery address works without name or address levels.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ReplyAddressTest,
    ::testing::Values(AddressCase{"Device", kHeaterCmdTopic,
                                  "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1"},
                      AddressCase{"Adapter", kAppCmdTopic, "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1"},
                      AddressCase{"Compressed", "pt:j1c1/mt:cmd/rt:app/rn:kelvo/ad:1",
                                  "pt:j1c1/mt:evt/rt:app/rn:kelvo/ad:1"},
                      AddressCase{"GlobalPrefixDropped", "hub7/pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1",
                                  "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1"},
                      AddressCase{"ResponseTypeBecomesEvent", "pt:j1/mt:rsp/rt:app/rn:kelvo/ad:2",
                                  "pt:j1/mt:evt/rt:app/rn:kelvo/ad:2"},
                      AddressCase{"Discovery", "pt:j1/mt:cmd/rt:discovery",
                                  "pt:j1/mt:evt/rt:discovery"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageHandlerTest, NeitherReplyNorErrorGivesNothing) {
  int calls = 0;
  auto handler = NewMessageHandler([&](const bus::Message&) -> ProcessResult {
    ++calls;
    return std::nullopt;
  });
  EXPECT_FALSE(handler->Handle(HandlerRequest(kHeaterCmdTopic)).has_value());
  // The count shows that the empty result came from the processor and not from skipping it.
  EXPECT_EQ(calls, 1);
}

TEST(MessageHandlerTest, ProcessorSeesTheRequest) {
  auto request = HandlerRequest(kAppCmdTopic, "kelvo", "cmd.app.get_state");
  const bus::Message* seen = nullptr;
  auto handler = NewMessageHandler([&](const bus::Message& m) -> ProcessResult {
    seen = &m;
    return std::nullopt;
  });
  handler->Handle(request);
  // Compares addresses, so the processor must get the caller's own message and not a copy.
  EXPECT_EQ(seen, &request);
}

struct HandlerReportCase {
  const char* name;
  const char* topic;
  const char* report_topic;
  // True when the report must carry the "skip" storage strategy, which the handler sets only for
  // resource type "dev".
  bool storage_skip;
};

class ErrorReportTest : public ::testing::TestWithParam<HandlerReportCase> {};

TEST_P(ErrorReportTest, FailureBecomesErrorReport) {
  auto request = HandlerRequest(GetParam().topic, "water_heater", "cmd.mode.set");
  auto handler = NewMessageHandler([](const bus::Message&) -> ProcessResult {
    // The prefix and the inner error are joined in the report's "msg" as "water_heater: mode is
    // unsupported: turbo".
    return Fail("water_heater", Error("mode is unsupported: turbo"));
  });

  auto report = handler->Handle(request);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->addr.Serialize(), GetParam().report_topic);
  ASSERT_NE(report->payload, nullptr);
  const bus::VexaMessage& m = *report->payload;
  EXPECT_EQ(m.type, "evt.error.report");
  EXPECT_EQ(m.service, "water_heater");
  EXPECT_EQ(m.value_type, "string");
  EXPECT_EQ(m.GetStringValue().value_or(""), "failed to process incoming message");
  ASSERT_TRUE(m.properties.has_value());
  // ElementsAre compares in iteration order, so the pairs are listed by sorted key, not in the
  // order the handler writes them. It also fails on any extra property.
  EXPECT_THAT(*m.properties,
              ElementsAre(Pair("cmd_service", "water_heater"), Pair("cmd_topic", GetParam().topic),
                          Pair("cmd_type", "cmd.mode.set"),
                          Pair("msg", "water_heater: mode is unsupported: turbo")));
  EXPECT_FALSE(m.tags.has_value());
  // The report points back to the request by correlation_id but needs a uid of its own.
  EXPECT_EQ(m.correlation_id, request.payload->uid);
  EXPECT_NE(m.uid, request.payload->uid);
  EXPECT_FALSE(m.uid.empty());
  EXPECT_EQ(m.version, "1");
  if (GetParam().storage_skip) {
    ASSERT_TRUE(m.storage.has_value());
    EXPECT_EQ(*m.storage, (bus::Storage{"skip", ""}));
  } else {
    EXPECT_FALSE(m.storage.has_value());
  }
}

// The service in the envelope is "water_heater" in each case, even where the topic has no service
// level: the report takes it from the envelope, not from the address.
INSTANTIATE_TEST_SUITE_P(
    Reports, ErrorReportTest,
    ::testing::Values(HandlerReportCase{"Device", kHeaterCmdTopic,
                                 "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1", true},
                      HandlerReportCase{"Adapter", kAppCmdTopic, "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1",
                                 false},
                      HandlerReportCase{"App", "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1",
                                 "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageHandlerTest, SilentErrorsGiveNoReport) {
  auto handler =
      NewMessageHandler([](const bus::Message&) -> ProcessResult { return Fail("reset failed"); },
                        WithSilentErrors());
  EXPECT_FALSE(handler->Handle(HandlerRequest(kAppCmdTopic)).has_value());
}

TEST(MessageHandlerLockerTest, RefusesWhileTakenAndNeverWaits) {
  auto locker = NewMessageHandlerLocker();
  EXPECT_TRUE(locker->Lock());
  EXPECT_FALSE(locker->Lock());
  // A refused attempt must leave the state unchanged, so a second one is refused as well and a
  // single Unlock is enough to free the lock.
  EXPECT_FALSE(locker->Lock());
  locker->Unlock();
  EXPECT_TRUE(locker->Lock());
  locker->Unlock();
}

TEST(MessageHandlerLockerTest, BusyLockIsReportedWithoutProcessing) {
  auto locker = NewMessageHandlerLocker();
  ASSERT_TRUE(locker->Lock());  // someone else's operation is running
  int calls = 0;
  auto handler = NewMessageHandler(
      [&](const bus::Message& m) -> ProcessResult {
        ++calls;
        return Reply(m);
      },
      WithExternalLock(locker));

  auto request = HandlerRequest(kAppCmdTopic, "kelvo", "cmd.config.set");
  auto report = handler->Handle(request);
  // The refusal has to come before the processor runs, not after its work is done.
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(report.has_value());
  ASSERT_NE(report->payload, nullptr);
  EXPECT_EQ(report->payload->type, "evt.error.report");
  EXPECT_EQ(report->payload->properties->at("msg"),
            "another operation is already running, skipping message");
  // A refused request is still answered in a way its sender can match.
  EXPECT_EQ(report->payload->correlation_id, request.payload->uid);
  // The refused handler must not free the lock it never took.
  EXPECT_FALSE(locker->Lock());
  locker->Unlock();
}

TEST(MessageHandlerLockerTest, BusyLockWithSilentErrorsGivesNothing) {
  auto locker = NewMessageHandlerLocker();
  ASSERT_TRUE(locker->Lock());
  // Both options must take effect together. They set different fields, so their order does not
  // matter; the busy lock goes through the same error path as a processor failure and is silenced
  // there.
  auto handler = NewMessageHandler([](const bus::Message& m) -> ProcessResult { return Reply(m); },
                                   WithSilentErrors(), WithExternalLock(locker));
  EXPECT_FALSE(handler->Handle(HandlerRequest(kAppCmdTopic)).has_value());
  locker->Unlock();
}

// The ways a processor can end. Each must leave the lock free, including the exception, which
// skips the handler's normal return.
enum class Outcome { kReply, kNothing, kError, kThrow };

class LockReleaseTest : public ::testing::TestWithParam<Outcome> {};

TEST_P(LockReleaseTest, LockIsHeldWhileProcessingAndFreedAfterwards) {
  auto locker = NewMessageHandlerLocker();
  bool held_while_processing = false;
  auto handler = NewMessageHandler(
      [&](const bus::Message& m) -> ProcessResult {
        // Probes from inside the processor, on the thread that already holds the lock. Being
        // refused proves the lock is held, and a refused probe takes nothing, so there is nothing
        // to undo here.
        held_while_processing = !locker->Lock();
        switch (GetParam()) {
          case Outcome::kReply:
            return Reply(m);
          case Outcome::kNothing:
            return std::nullopt;
          case Outcome::kError:
            return Fail("failed");
          case Outcome::kThrow:
            throw std::runtime_error("boom");
        }
        // Each enumerator above returns or throws; this only gives the lambda a result on the path
        // after the switch.
        return std::nullopt;
      },
      WithExternalLock(locker));

  if (GetParam() == Outcome::kThrow) {
    // The handler lets the exception through to its caller, so the lock can only be freed by
    // unwinding.
    EXPECT_THROW(handler->Handle(HandlerRequest(kAppCmdTopic)), std::runtime_error);
  } else {
    handler->Handle(HandlerRequest(kAppCmdTopic));
  }
  EXPECT_TRUE(held_while_processing);
  // The check takes the lock itself, hence the Unlock after it.
  EXPECT_TRUE(locker->Lock()) << "the lock stayed taken after the handler ended";
  locker->Unlock();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LockReleaseTest,
                         ::testing::Values(Outcome::kReply, Outcome::kNothing, Outcome::kError,
                                           Outcome::kThrow));

TEST(MessageHandlerTest, HandlerWithoutEnvelopeStillReportsSafely) {
  // The router never hands such a message to a handler, but a handler used
  // directly must not crash on one.
  bus::Message request;
  // Topic and address are set but payload stays null, so the report can still be addressed while
  // the envelope fields have no source.
  request.topic = kAppCmdTopic;
  request.addr = *bus::NewAddressFromString(kAppCmdTopic);
  auto handler =
      NewMessageHandler([](const bus::Message&) -> ProcessResult { return Fail("no envelope"); });
  auto report = handler->Handle(request);
  ASSERT_TRUE(report.has_value());
  // With no request uid to copy, the correlation id stays empty, and so does the command type.
  EXPECT_EQ(report->payload->correlation_id, "");
  EXPECT_EQ(report->payload->properties->at("cmd_type"), "");
}

}  // namespace
}  // namespace kelvo::router
