// The gzip envelope ("j1c1"). The first input byte chooses:
//  - even: the rest is gzip data as received. Decompression stops at the
//    limit; what it gives compresses and decompresses to the same bytes, and
//    the envelope reads as it reads uncompressed, with the envelope round trip.
//  - odd: the rest is a payload that is compressed first; it decompresses to
//    itself when within the limit (chosen by the second byte) and fails when
//    beyond it.

#include <string>

#include "bus/compressor.h"
#include "envelope_check.h"

namespace {

constexpr size_t kLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::bus::MsgCompressor;
  std::string_view rest = kelvo::fuzz::AsText(data, size);
  const uint8_t mode = kelvo::fuzz::TakeByte(rest);

  if (mode % 2 == 1) {
    const size_t limit = kelvo::fuzz::TakeByte(rest) * 16;
    MsgCompressor compressor(limit);
    auto packed = compressor.CompressBinMsg(rest);
    FUZZ_CHECK(packed.has_value(), "payload", std::string(rest));
    auto unpacked = compressor.DecompressBinMsg(*packed);
    if (rest.size() <= limit) {
      FUZZ_CHECK(unpacked.has_value() && *unpacked == rest, "payload", std::string(rest), "limit",
                 std::to_string(limit));
    } else {
      FUZZ_CHECK(!unpacked.has_value(), "payload", std::string(rest), "limit",
                 std::to_string(limit));
    }
    // Two members read as their concatenation, within the same limit.
    auto twice = compressor.DecompressBinMsg(*packed + *packed);
    FUZZ_CHECK(twice.has_value() == (2 * rest.size() <= limit) &&
                   (!twice || *twice == std::string(rest) + std::string(rest)),
               "payload", std::string(rest), "limit", std::to_string(limit));
    return 0;
  }

  MsgCompressor compressor(kLimit);
  const std::string input(rest);
  auto unpacked = compressor.DecompressBinMsg(input);
  kelvo::bus::DecodedMessage decoded = compressor.DecompressVexaMsg(input);
  if (!unpacked) {
    FUZZ_CHECK(decoded.message == nullptr && decoded.error.has_value(), "input", input);
    return 0;
  }
  FUZZ_CHECK(unpacked->size() <= kLimit, "input", input);
  auto repacked = compressor.CompressBinMsg(*unpacked);
  FUZZ_CHECK(repacked.has_value(), "input", input);
  auto back = compressor.DecompressBinMsg(*repacked);
  FUZZ_CHECK(back.has_value() && *back == *unpacked, "input", input);

  kelvo::bus::DecodedMessage plain = kelvo::bus::NewMessageFromBytes(*unpacked);
  FUZZ_CHECK((decoded.message == nullptr) == (plain.message == nullptr) &&
                 decoded.error.has_value() == plain.error.has_value(),
             "input", input);
  if (!decoded.message || decoded.error) return 0;
  kelvo::fuzz::CheckEnvelopeRoundTrip(*decoded.message, *unpacked);
  auto packed = compressor.CompressVexaMsg(*decoded.message);
  FUZZ_CHECK(packed.has_value(), "input", input);
  kelvo::bus::DecodedMessage again = compressor.DecompressVexaMsg(*packed);
  FUZZ_CHECK(again.message != nullptr && !again.error &&
                 again.message->SerializeToJson() == decoded.message->SerializeToJson(),
             "input", input);
  return 0;
}
