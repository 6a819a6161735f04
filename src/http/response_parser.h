#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/client.h"

namespace kelvo::http::detail {

// The most bytes that the heads of one answer may take together: its status
// line and header lines, those of interim (1xx) answers included. Trailers
// of a chunked body have a limit of the same size.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// The most header fields that the head of one answer may have (folded
// continuation lines are part of their field), so that 64 KiB of tiny
// lines cannot become tens of thousands of kept headers.
inline constexpr size_t kMaxHeaderFields = 100;
// How many bytes of a bad header value an error text shows.
inline constexpr size_t kValueInError = 32;

// Reads one HTTP/1.x answer from the bytes of a connection as they arrive,
// in pieces of any size. Interim 1xx answers are skipped; the body is framed
// by chunked transfer coding, by Content-Length, or by the end of the
// connection, and answers to HEAD, 1xx, 204 and 304 have none. A 2xx answer
// to CONNECT ends with its head: what follows belongs to the tunnel.
//
// Every limit is checked before the bytes are kept, so a peer cannot make it
// hold more than kMaxHeadBytes of head in at most kMaxHeaderFields fields
// plus max_body_size of body.
class ResponseParser {
 public:
  ResponseParser(std::string_view method, size_t max_body_size);

  // Takes the next received bytes. An error is final; bytes that arrive
  // after the answer is complete are counted (UnusedBytes) and dropped.
  Status Feed(std::string_view data);
  // The peer closed the connection: completes an answer whose body runs
  // until then, and fails for any other that is not complete yet.
  Status Finish();

  // The status line and headers of the final answer have arrived.
  bool HeadComplete() const { return state_ > State::kHead; }
  // The whole answer has arrived.
  bool Done() const { return state_ == State::kDone; }
  size_t UnusedBytes() const { return unused_; }
  // The whole answer has arrived and leaves the connection fit for another
  // request: HTTP/1.1, no "Connection: close", a body framed by its length
  // or by chunks (or none), and nothing sent after it.
  bool Reusable() const;

  const Response& Answer() const { return response_; }
  Response TakeAnswer() { return std::move(response_); }

 private:
  enum class State {
    kHead,
    kBodyByLength,
    kBodyUntilClose,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailer,
    kDone,
  };

  // Gathers bytes up to the next line end into line_, within the limit of
  // the current state; true once a whole line is there.
  Result<bool> TakeLine(std::string_view& data);
  // A whole line (without its CRLF or LF) in a line-based state.
  Status Line(std::string_view line);
  Status HeadLine(std::string_view line);
  Status StatusLine(std::string_view line);
  Status HeaderLine(std::string_view line);
  Status EndOfHead();
  Status ChunkSizeLine(std::string_view line);
  Status AppendBody(std::string_view data);
  Error BodyTooLarge() const;

  const bool head_request_;
  const bool connect_request_;
  const size_t max_body_size_;

  State state_ = State::kHead;
  bool status_seen_ = false;  // of the answer whose head is being read
  bool http11_ = false;       // of the final answer
  bool close_ = false;        // the final answer has "Connection: close"
  bool until_close_ = false;  // the body runs until the connection ends
  size_t head_bytes_ = 0;     // of all heads so far, for kMaxHeadBytes
  size_t trailer_bytes_ = 0;
  std::string line_;        // an incomplete line
  uint64_t remaining_ = 0;  // of the body or the current chunk
  size_t unused_ = 0;
  Response response_;
};

}  // namespace kelvo::http::detail
