/*
 * Checks gzip packing and unpacking against fixed bytes from the gzip tool, against the tool
 * itself run on freshly packed output, and by round trips through the class. Further tests cover
 * damaged input, the output limit, use from several threads and whole envelopes. Captured log
 * lines tell failures at the header from later ones.
 */
#include "bus/compressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::bus {
namespace {

using ::testing::HasSubstr;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Made by `printf hello | gzip -9n` and `printf ' world' | gzip -1n`.
const std::string kHelloGz =
    Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd,
           0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00});
const std::string kWorldGz =
    Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x53, 0x28, 0xcf,
           0x2f, 0xca, 0x49, 0x01, 0x00, 0xcb, 0x42, 0x3b, 0x4a, 0x06, 0x00, 0x00, 0x00});

// The standard fixes the sequence of mt19937, so a given seed yields the same bytes on each run.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

TEST(MsgCompressorTest, ReadsDataFromTheGzipTool) {
  MsgCompressor compressor;
  auto hello = compressor.DecompressBinMsg(kHelloGz);
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(*hello, "hello");

  // Concatenated members read as one stream.
  auto both = compressor.DecompressBinMsg(kHelloGz + kWorldGz);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, "hello world");
}

TEST(MsgCompressorTest, RoundTripsAtBestCompression) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string data;
  };
  // Empty input must still give a complete gzip member. Random bytes hardly compress, so that case
  // needs nearly all the room reserved for the output.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"envelope",
       R"({"type":"evt.mode.report","serv":"water_heater","val_t":"string","val":"eco"})"},
      {"every byte value", all_bytes},
      {"repetitive 1 MiB", std::string(1 << 20, 'a')},
      {"incompressible 300 KiB", RandomBytes(300 * 1024, 7)},
  };
  MsgCompressor compressor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packed = compressor.CompressBinMsg(c.data);
    ASSERT_TRUE(packed) << packed.error().Text();
    // gzip magic, deflate, and the "best compression" flag in XFL.
    ASSERT_GE(packed->size(), 18u);
    // The size check above covers a 10-byte header and an 8-byte trailer, which any gzip member
    // has, and makes the read at index 8 valid.
    EXPECT_EQ(packed->substr(0, 3), Bytes({0x1f, 0x8b, 0x08}));
    EXPECT_EQ(static_cast<unsigned char>((*packed)[8]), 2);
    auto unpacked = compressor.DecompressBinMsg(*packed);
    ASSERT_TRUE(unpacked) << unpacked.error().Text();
    EXPECT_EQ(*unpacked, c.data);
  }
}

TEST(MsgCompressorTest, ReusedWriterStartsEachMessageAfresh) {
  MsgCompressor compressor;
  auto first = compressor.CompressBinMsg("first message, first message");
  auto other = compressor.CompressBinMsg(RandomBytes(5000, 3));
  // Packing the same text again must give identical bytes; history left over from the random
  // message in between could change them.
  auto again = compressor.CompressBinMsg("first message, first message");
  ASSERT_TRUE(first && other && again);
  EXPECT_EQ(*first, *again);
}

TEST(MsgCompressorTest, OutputReadsBackWithTheGzipTool) {
  testutil::TempDir dir;
  const std::string text = "pt:j1c1 payload " + std::string(10000, 'x') + " end";
  MsgCompressor compressor;
  auto packed = compressor.CompressBinMsg(text);
  ASSERT_TRUE(packed);
  std::string in = dir.WriteFile("msg.gz", *packed);
  std::string cmd = "gzip -dc '" + in + "' > '" + dir.File("msg") + "'";
  // Needs a gzip program on the path. Its exit status of 0 also means that it accepted the
  // checksum and the length.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(dir.ReadFile("msg"), text);
}

TEST(MsgCompressorTest, RejectsBadInput) {
  std::string zlib_wrapped(64, '\0');
  // Holds the capacity before the call and the number of bytes written after it, hence the resize
  // below. compress() writes the zlib wrapper, which a reader set to gzip only must refuse.
  uLongf zlib_len = zlib_wrapped.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib_wrapped.data()), &zlib_len,
                     reinterpret_cast<const Bytef*>("hello"), 5),
            Z_OK);
  zlib_wrapped.resize(zlib_len);
  std::string bad_crc = kHelloGz;
  // A gzip member ends in 4 checksum bytes and 4 length bytes, low byte first. The sixth byte from
  // the end lies in the checksum, and the last byte, changed below, is the top byte of the length.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  std::string bad_length = kHelloGz;
  bad_length[bad_length.size() - 1] ^= 0x01;

  struct Case {
    const char* name;
    std::string data;
    bool header_failure;  // logged as failing to open the data
  };
  // The fixed header takes 10 bytes: a cut at 6 falls inside it, a cut at 14 is past it, and
  // dropping 3 bytes leaves part of the trailer. Garbage after the member is no header failure,
  // because the first header was read.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"plain text", "this is not gzip", true},
      {"zlib stream", zlib_wrapped, true},
      {"cut inside the header", kHelloGz.substr(0, 6), true},
      {"cut inside the data", kHelloGz.substr(0, 14), false},
      {"cut inside the trailer", kHelloGz.substr(0, kHelloGz.size() - 3), false},
      {"wrong checksum", bad_crc, false},
      {"wrong length", bad_length, false},
      {"garbage after the member", kHelloGz + "trailing", false},
  };
  MsgCompressor compressor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    auto out = compressor.DecompressBinMsg(c.data);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Text(), HasSubstr("compressor: "));
    if (c.header_failure) {
      EXPECT_EQ(logs.CountExact("Decompression error 1 .Err:" + out.error().Text()), 1);
    } else {
      EXPECT_EQ(logs.Count("Decompression error 1 .Err:"), 0);
    }
  }
}

TEST(MsgCompressorTest, RefusesOutputBeyondTheLimit) {
  // The limit applies to unpacking, so 1001 bytes can still be packed. Unpacking gets room for
  // 1001 bytes: 1000 leave one free and pass, while 1001 fill it and are refused.
  MsgCompressor small(1000);
  auto exact = small.CompressBinMsg(std::string(1000, 'z'));
  auto over = small.CompressBinMsg(std::string(1001, 'z'));
  ASSERT_TRUE(exact && over);
  EXPECT_TRUE(small.DecompressBinMsg(*exact));
  auto refused = small.DecompressBinMsg(*over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "compressor: decompressed data exceeds 1000 bytes");

  // A small message from the bus that would unpack to 17 MiB.
  MsgCompressor standard;
  auto bomb = standard.CompressBinMsg(std::string(17 * 1024 * 1024, '\0'));
  ASSERT_TRUE(bomb);
  // The packed size gives no hint of the unpacked one: less than 64 KiB here stands for over 250
  // times as much.
  EXPECT_LT(bomb->size(), 64u * 1024);
  auto out = standard.DecompressBinMsg(*bomb);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), HasSubstr("exceeds 16777216 bytes"));
}

TEST(MsgCompressorTest, CompressesFromManyThreads) {
  MsgCompressor compressor;
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  // Each thread writes its own element and the main thread reads them after the joins, so the
  // counters need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The seed differs for each thread and round, so output mixed up between threads would
        // show as a mismatch. The random part grows from 100 to 3883 bytes.
        std::string data = RandomBytes(100 + 97 * r, t * 1000 + r) + std::string(500, 'a' + t);
        auto packed = compressor.CompressBinMsg(data);
        if (!packed) {
          ++failures[t];
          continue;
        }
        auto unpacked = compressor.DecompressBinMsg(*packed);
        if (!unpacked || *unpacked != data) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(MsgCompressorTest, EnvelopeRoundTrip) {
  MsgCompressor compressor;
  VexaMessage original = NewStringMessage("evt.mode.report", "water_heater", "eco <&>");
  original.source = "kelvo";
  auto packed = compressor.CompressVexaMsg(original);
  ASSERT_TRUE(packed) << packed.error().Text();

  DecodedMessage decoded = compressor.DecompressVexaMsg(*packed);
  ASSERT_FALSE(decoded.error) << decoded.error->Text();
  ASSERT_NE(decoded.message, nullptr);
  EXPECT_EQ(decoded.message->type, "evt.mode.report");
  EXPECT_EQ(decoded.message->service, "water_heater");
  EXPECT_EQ(decoded.message->value, Value(std::string("eco <&>")));
  EXPECT_EQ(decoded.message->uid, original.uid);
  EXPECT_EQ(decoded.message->source, "kelvo");

  // The compressed bytes are exactly the envelope's JSON.
  auto json = original.SerializeToJson();
  ASSERT_TRUE(json);
  // value_or turns a failed unpacking into an empty string, which then differs from the JSON.
  EXPECT_EQ(compressor.DecompressBinMsg(*packed).value_or(""), *json);
}

TEST(MsgCompressorTest, EnvelopeErrors) {
  MsgCompressor compressor;
  DecodedMessage garbage = compressor.DecompressVexaMsg("not compressed at all");
  EXPECT_EQ(garbage.message, nullptr);
  ASSERT_TRUE(garbage.error);
  EXPECT_THAT(garbage.error->Text(), HasSubstr("compressor: "));

  // JSON has no NaN, so turning the envelope into text is expected to fail, and nothing is packed.
  VexaMessage nan = NewFloatMessage("evt.sensor.report", "sensor_wattemp", std::nan(""));
  EXPECT_FALSE(compressor.CompressVexaMsg(nan));
}

}  // namespace
}  // namespace kelvo::bus
