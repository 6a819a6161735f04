/*
 * Packs and unpacks gzip data with zlib, and joins that with the JSON form of a message.
 * Compression goes through one deflate stream and one scratch buffer, both used under the mutex,
 * with the stream reset before each message. Decompression keeps its state local to the call,
 * grows its output as needed and stops once the limit is passed. Failures come back as errors;
 * those of the gzip writer, and those met before the first gzip header is complete, are also
 * logged.
 */
#include "bus/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/log.h"

namespace kelvo::bus {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
// A buffer grown beyond this by one large message is given back afterwards.
constexpr std::size_t kKeptBufferSize = 1024 * 1024;
constexpr std::size_t kMinOutputChunk = 4096;

// zlib may leave the message null, so the numeric code then stands in for the text.
Error ZlibError(std::string_view what, int rc, const char* msg) {
  if (msg != nullptr && *msg != '\0') return Errorf("compressor: {}: {}", what, msg);
  return Errorf("compressor: {}: zlib error {}", what, rc);
}

// zlib counts input in uInt, which can be narrower than size_t; without this check the cast to
// avail_in would silently drop the high bits.
bool FitsZlib(std::size_t n) { return n <= std::numeric_limits<uInt>::max(); }

}  // namespace

// The gzip writer is set up at its first use: its tables take about 64 KB
// each (and are written at once), and most transports never compress.
struct MsgCompressor::Deflater {
  z_stream stream{};
  bool ready = false;
  std::optional<Error> init_error;
  std::string buffer;

  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }

  // Sets the writer up unless that was done (or failed) before.
  bool SetUp() {
    // A failed set-up is remembered and not tried again, so its log line appears once per
    // compressor while later calls still return the stored error.
    if (ready || init_error) return ready;
    int rc = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      init_error = ZlibError("cannot set up the gzip writer", rc, stream.msg);
      log::Error("Compressor can't be initiated .Err:" + init_error->Text());
      return false;
    }
    ready = true;
    return true;
  }
};

MsgCompressor::MsgCompressor(std::size_t max_decompressed_size)
    : max_decompressed_size_(max_decompressed_size), deflater_(std::make_unique<Deflater>()) {}

MsgCompressor::~MsgCompressor() = default;

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view data) {
  std::lock_guard lock(mu_);
  Deflater& d = *deflater_;
  if (!d.SetUp()) return Fail(*d.init_error);

  auto fail = [](Error error) -> Result<std::string> {
    log::Error("Compression error :" + error.Text());
    return Fail(std::move(error));
  };
  if (!FitsZlib(data.size())) return fail(Error("compressor: input too large"));
  // Clears what the previous message left in the stream, even one that ended in an error; without
  // it the second call would try to continue a finished stream.
  int rc = deflateReset(&d.stream);
  if (rc != Z_OK) return fail(ZlibError("cannot reset the gzip writer", rc, d.stream.msg));

  std::size_t bound = deflateBound(&d.stream, static_cast<uLong>(data.size()));
  if (d.buffer.size() < bound) d.buffer.resize(bound);
  d.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.stream.avail_in = static_cast<uInt>(data.size());
  std::size_t written = 0;
  while (true) {
    // Set again on each pass because growing the buffer can move it; `written` marks where the
    // output goes on.
    d.stream.next_out = reinterpret_cast<Bytef*>(d.buffer.data() + written);
    d.stream.avail_out = static_cast<uInt>(
        std::min<std::size_t>(d.buffer.size() - written, std::numeric_limits<uInt>::max()));
    std::size_t offered = d.stream.avail_out;
    rc = deflate(&d.stream, Z_FINISH);
    written += offered - d.stream.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(ZlibError("gzip write failed", rc, d.stream.msg));
    }
    // The bound was not enough (it always is for a fresh stream): grow.
    d.buffer.resize(d.buffer.size() * 2);
  }
  std::string out(d.buffer.data(), written);
  if (d.buffer.size() > kKeptBufferSize) std::string().swap(d.buffer);
  return out;
}

Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view data) const {
  // Failures before the first header has been read count as failing to open
  // the data, and are logged.
  auto fail_open = [](Error error) -> Result<std::string> {
    log::Error("Decompression error 1 .Err:" + error.Text());
    return Fail(std::move(error));
  };
  if (!FitsZlib(data.size())) return fail_open(Error("compressor: input too large"));

  z_stream stream{};
  int rc = inflateInit2(&stream, kGzipWindowBits);
  if (rc != Z_OK) return fail_open(ZlibError("cannot set up the gzip reader", rc, stream.msg));
  // Frees the inflate state on every return below. It is declared after inflateInit2 has
  // succeeded, as there is nothing to end before that.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  gz_header header{};
  inflateGetHeader(&stream, &header);
  bool first_member = true;
  // zlib sets `done` to 1 when the header is complete and to -1 when the data is not gzip, hence
  // the comparison with 1. Later members count as past the header, so garbage after a good member
  // is reported as corrupt data and not logged.
  auto header_read = [&] { return !first_member || header.done == 1; };

  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());

  const std::size_t limit = max_decompressed_size_;
  std::string out;
  std::size_t produced = 0;
  while (true) {
    if (produced == out.size()) {
      if (out.size() > limit) {
        return Fail(Errorf("compressor: decompressed data exceeds {} bytes", limit));
      }
      // With the default limit, a 10,000-byte input starts with 40,000 bytes of room, then doubles
      // to 80,000. The cap is one byte above the limit, so that output of exactly the limit fits
      // and one byte more is noticed.
      std::size_t grown = std::max({kMinOutputChunk, out.size() * 2, data.size() * 4});
      out.resize(std::min(grown, limit + 1));
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(
        std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max()));
    std::size_t offered = stream.avail_out;
    rc = inflate(&stream, Z_NO_FLUSH);
    produced += offered - stream.avail_out;
    if (produced > limit) {
      return Fail(Errorf("compressor: decompressed data exceeds {} bytes", limit));
    }

    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Another member follows.
      first_member = false;
      // Leaves next_in and avail_in alone, so reading goes on right after the finished member and
      // its output is appended to the same string.
      rc = inflateReset(&stream);
      if (rc != Z_OK) return Fail(ZlibError("cannot reset the gzip reader", rc, stream.msg));
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR can mean a full output or exhausted input; room left in the output marks the
    // second case, handled next.
    if (rc == Z_BUF_ERROR && stream.avail_out == 0) continue;  // needs more room
    if (rc == Z_BUF_ERROR) {
      // All input used and the member is not complete.
      if (!header_read()) return fail_open(Error("compressor: truncated gzip header"));
      return Fail(Error("compressor: truncated gzip data"));
    }
    if (!header_read()) return fail_open(ZlibError("invalid gzip header", rc, stream.msg));
    return Fail(ZlibError("corrupt gzip data", rc, stream.msg));
  }
  out.resize(produced);
  return out;
}

Result<std::string> MsgCompressor::CompressVexaMsg(const VexaMessage& message) {
  auto json = message.SerializeToJson();
  if (!json) return Fail(json.error());
  return CompressBinMsg(*json);
}

DecodedMessage MsgCompressor::DecompressVexaMsg(std::string_view data) const {
  auto bytes = DecompressBinMsg(data);
  if (!bytes) return DecodedMessage{nullptr, bytes.error()};
  return NewMessageFromBytes(*bytes);
}

}  // namespace kelvo::bus
