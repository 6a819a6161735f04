// The "j1" envelope reader: every input gives a message or an error, and a
// message read without error writes and reads back to the same message and
// the same bytes.

#include <string>

#include "bus/message.h"
#include "envelope_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(kelvo::fuzz::AsText(data, size));
  kelvo::bus::DecodedMessage decoded = kelvo::bus::NewMessageFromBytes(input);
  FUZZ_CHECK(decoded.message != nullptr || decoded.error.has_value(), "input", input);
  if (decoded.error) {
    FUZZ_CHECK(decoded.error->Text().size() < 1024 + input.size(), "input", input, "error",
               decoded.error->Text());
    return 0;
  }
  kelvo::fuzz::CheckEnvelopeRoundTrip(*decoded.message, input);
  return 0;
}
