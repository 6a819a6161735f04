/*
 * Checks that writing and reading a bus message agree with each other. The message is written,
 * read back and written again; the two texts must match byte for byte, and the message read back
 * must equal the first one field by field. The input text itself is never compared, as it may be
 * spelled differently from what is written; it only goes along as detail for the checks.
 */
#pragma once

// The round trip shared by the envelope targets.

#include <string>

#include "bus/message.h"
#include "fuzz_check.h"

namespace kelvo::fuzz {

// A message read without error writes as JSON that reads back, without
// error, into a message that writes the same bytes.
inline void CheckEnvelopeRoundTrip(const bus::VexaMessage& message, const std::string& input) {
  Result<std::string> written = message.SerializeToJson();
  // Must come before *written is used below; error() is read only when there is no value.
  FUZZ_CHECK(written.has_value(), "input", input, "error",
             written ? std::string() : written.error().Text());
  bus::DecodedMessage again = bus::NewMessageFromBytes(*written);
  FUZZ_CHECK(again.message != nullptr && !again.error, "input", input, "written", *written, "error",
             again.error ? again.error->Text() : std::string());
  Result<std::string> rewritten = again.message->SerializeToJson();
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, "input", input, "written", *written,
             "rewritten", rewritten ? *rewritten : rewritten.error().Text());
  // Equal bytes are not enough: a field left out by the writer would be missing from both texts
  // and go unnoticed.
  const bus::VexaMessage& m = *again.message;
  FUZZ_CHECK(m.type == message.type && m.service == message.service &&
                 m.value_type == message.value_type && m.value == message.value &&
                 m.value_obj == message.value_obj && m.tags == message.tags &&
                 m.properties == message.properties && m.storage == message.storage &&
                 m.version == message.version && m.correlation_id == message.correlation_id &&
                 m.response_to_topic == message.response_to_topic && m.source == message.source &&
                 m.creation_time == message.creation_time && m.uid == message.uid &&
                 m.topic == message.topic,
             "input", input, "written", *written);
}

}  // namespace kelvo::fuzz
