#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bus/message.h"
#include "common/error.h"

namespace kelvo::bus {

// gzip (RFC 1952) compression of bus payloads at the highest level. One
// deflate stream and its output buffer are reused for every compression, one
// compression at a time; each decompression uses a fresh inflate stream, so
// decompressions run in parallel. Decompressed output is limited because the
// input comes from the bus.
class MsgCompressor {
 public:
  static constexpr std::size_t kMaxDecompressedSize = 16 * 1024 * 1024;

  explicit MsgCompressor(std::size_t max_decompressed_size = kMaxDecompressedSize);
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // One gzip member holding `data`; the result belongs to the caller.
  Result<std::string> CompressBinMsg(std::string_view data);
  // Everything the gzip data holds (one member or several concatenated);
  // fails on a bad header, corrupt or truncated data, bytes after the last
  // member that are not another member, and output beyond the limit.
  Result<std::string> DecompressBinMsg(std::string_view data) const;

  // The envelope's JSON, compressed.
  Result<std::string> CompressVexaMsg(const VexaMessage& message);
  // Decompresses and reads the envelope. A decompression failure gives no
  // message and the error; otherwise the outcome of reading the envelope.
  DecodedMessage DecompressVexaMsg(std::string_view data) const;

 private:
  struct Deflater;

  const std::size_t max_decompressed_size_;
  std::mutex mu_;  // guards deflater_ and its buffer
  std::unique_ptr<Deflater> deflater_;
};

}  // namespace kelvo::bus
