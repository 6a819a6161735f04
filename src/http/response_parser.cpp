#include "http/response_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "common/quote.h"
#include "http/text.h"

namespace kelvo::http::detail {
namespace {

// A chunk-size line is hex digits and perhaps an extension; longer ones are
// taken for garbage.
constexpr size_t kMaxChunkSizeLine = 4096;
// How much of a bad status line an error text shows.
constexpr size_t kStatusLineInError = 64;

constexpr const char* kHeadersTooLarge = "http: response headers are larger than 65536 bytes";
constexpr const char* kTrailersTooLarge = "http: response trailers are larger than 65536 bytes";
constexpr const char* kMalformedChunked = "http: malformed chunked body";
constexpr const char* kMalformedHeader = "http: malformed response header line";

constexpr const char* kTooManyHeaders = "http: response has more than 100 header fields";

static_assert(kMaxHeadBytes == 65536, "the error texts name the limit");
static_assert(kMaxHeaderFields == 100, "the error text names the limit");

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line without its terminating LF or CRLF.
std::string_view Chomp(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A Content-Length value: decimal digits only, no sign, no overflow.
std::optional<uint64_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A header value from the peer for an error text: quoted, and cut to its
// first kValueInError bytes with its length named when it is longer.
std::string QuoteValue(std::string_view value) {
  if (value.size() <= kValueInError) return Quote(value);
  return fmt::format("{}... ({} bytes)", Quote(value.substr(0, kValueInError)), value.size());
}

// Splits a header's value at commas into trimmed elements.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = value.find(',');
    out.push_back(TrimSpace(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

ResponseParser::ResponseParser(std::string_view method, size_t max_body_size)
    : head_request_(method == "HEAD"),
      connect_request_(method == "CONNECT"),
      max_body_size_(max_body_size) {}

Status ResponseParser::Feed(std::string_view data) {
  while (!data.empty()) {
    switch (state_) {
      case State::kDone:
        unused_ += data.size();
        return Ok();

      case State::kBodyByLength:
      case State::kChunkData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        response_.body.append(data.substr(0, take));
        data.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = state_ == State::kChunkData ? State::kChunkDataEnd : State::kDone;
        }
        break;
      }

      case State::kBodyUntilClose: {
        Status s = AppendBody(data);
        if (!s) return s;
        data = {};
        break;
      }

      case State::kHead:
      case State::kChunkSize:
      case State::kChunkDataEnd:
      case State::kTrailer: {
        Result<bool> complete = TakeLine(data);
        if (!complete) return Fail(complete.error());
        if (!*complete) return Ok();
        Status s = Line(Chomp(line_));
        line_.clear();
        if (!s) return s;
        break;
      }
    }
  }
  return Ok();
}

bool ResponseParser::Reusable() const {
  return state_ == State::kDone && http11_ && !close_ && !until_close_ && unused_ == 0;
}

Status ResponseParser::Finish() {
  switch (state_) {
    case State::kDone:
      return Ok();
    case State::kBodyUntilClose:
      state_ = State::kDone;
      return Ok();
    case State::kHead:
      return Fail(Error("http: connection closed before the response headers arrived"));
    default:
      return Fail(Error("http: connection closed before the whole body arrived"));
  }
}

Result<bool> ResponseParser::TakeLine(std::string_view& data) {
  size_t limit = 0;
  const char* too_long = kMalformedChunked;
  switch (state_) {
    case State::kHead:
      limit = kMaxHeadBytes - head_bytes_;
      too_long = kHeadersTooLarge;
      break;
    case State::kTrailer:
      limit = kMaxHeadBytes - trailer_bytes_;
      too_long = kTrailersTooLarge;
      break;
    case State::kChunkSize:
      limit = kMaxChunkSizeLine;
      break;
    default:
      // Only CRLF (or LF) may follow a chunk's data.
      limit = 2;
      break;
  }
  size_t newline = data.find('\n');
  size_t take = newline == std::string_view::npos ? data.size() : newline + 1;
  if (take > limit - std::min(limit, line_.size())) return Fail(Error(too_long));
  line_.append(data.substr(0, take));
  data.remove_prefix(take);
  return newline != std::string_view::npos;
}

Status ResponseParser::Line(std::string_view line) {
  switch (state_) {
    case State::kHead:
      head_bytes_ += line_.size();
      return HeadLine(line);
    case State::kChunkSize:
      return ChunkSizeLine(line);
    case State::kTrailer:
      trailer_bytes_ += line_.size();
      // Trailer fields are not kept; an empty line ends the answer.
      if (line.empty()) state_ = State::kDone;
      return Ok();
    default:
      if (!line.empty()) return Fail(Error(kMalformedChunked));
      state_ = State::kChunkSize;
      return Ok();
  }
}

Status ResponseParser::HeadLine(std::string_view line) {
  if (!status_seen_) return StatusLine(line);
  if (line.empty()) return EndOfHead();
  return HeaderLine(line);
}

// "HTTP/1.1 200 OK": the version, a space, three digits, and the reason
// phrase (which may be missing) after a space.
Status ResponseParser::StatusLine(std::string_view line) {
  bool valid = line.size() >= 12 && line.starts_with("HTTP/1.") && IsDigit(line[7]) &&
               line[8] == ' ' && IsDigit(line[9]) && IsDigit(line[10]) && IsDigit(line[11]) &&
               line[9] != '0' && (line.size() == 12 || line[12] == ' ');
  if (!valid) {
    return Fail(Errorf("http: malformed response status line {}",
                       Quote(line.substr(0, kStatusLineInError))));
  }
  response_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  http11_ = line[7] != '0';
  response_.headers.clear();
  status_seen_ = true;
  return Ok();
}

Status ResponseParser::HeaderLine(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return Fail(Error(kMalformedHeader));
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous header's value.
    if (response_.headers.empty()) return Fail(Error(kMalformedHeader));
    std::string& value = response_.headers.back().second;
    std::string_view more = TrimSpace(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return Ok();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    return Fail(Error(kMalformedHeader));
  }
  if (response_.headers.size() >= kMaxHeaderFields) return Fail(Error(kTooManyHeaders));
  response_.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  return Ok();
}

Status ResponseParser::EndOfHead() {
  const long status = response_.status;
  if (status < 200) {
    // An interim answer: the final one follows.
    status_seen_ = false;
    response_.headers.clear();
    return Ok();
  }
  for (const auto& [name, value] : response_.headers) {
    if (!EqualFold(name, "Connection")) continue;
    for (std::string_view option : ListElements(value))
      close_ = close_ || EqualFold(option, "close");
  }
  if (head_request_ || status == 204 || status == 304 || (connect_request_ && status < 300)) {
    state_ = State::kDone;
    return Ok();
  }

  std::string transfer_coding;
  std::optional<uint64_t> length;
  for (const auto& [name, value] : response_.headers) {
    if (EqualFold(name, "Transfer-Encoding")) {
      if (!transfer_coding.empty()) transfer_coding += ", ";
      transfer_coding += value;
    } else if (EqualFold(name, "Content-Length")) {
      for (std::string_view element : ListElements(value)) {
        std::optional<uint64_t> n = ParseLength(element);
        if (!n) return Fail(Errorf("http: invalid Content-Length {}", QuoteValue(value)));
        if (length && *length != *n) return Fail(Error("http: conflicting Content-Length values"));
        length = n;
      }
    }
  }
  // Transfer-Encoding overrides Content-Length. Content codings applied as
  // transfer codings are not decoded, so only plain chunked is read.
  if (!transfer_coding.empty()) {
    if (!EqualFold(TrimSpace(transfer_coding), "chunked")) {
      return Fail(Errorf("http: unsupported transfer coding {}", QuoteValue(transfer_coding)));
    }
    state_ = State::kChunkSize;
    return Ok();
  }
  if (length) {
    if (*length > max_body_size_) return Fail(BodyTooLarge());
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::kDone : State::kBodyByLength;
    return Ok();
  }
  state_ = State::kBodyUntilClose;
  until_close_ = true;
  return Ok();
}

// A chunk's size in hex, perhaps followed by extensions after ";".
Status ResponseParser::ChunkSizeLine(std::string_view line) {
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    int v = HexValue(line[digits]);
    if (v < 0) break;
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) return Fail(Error(kMalformedChunked));
    size = size << 4 | static_cast<uint64_t>(v);
  }
  std::string_view rest = TrimSpace(line.substr(digits));
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) return Fail(Error(kMalformedChunked));
  if (size == 0) {
    state_ = State::kTrailer;
    return Ok();
  }
  if (size > max_body_size_ - response_.body.size()) return Fail(BodyTooLarge());
  remaining_ = size;
  state_ = State::kChunkData;
  return Ok();
}

Status ResponseParser::AppendBody(std::string_view data) {
  if (data.size() > max_body_size_ - response_.body.size()) return Fail(BodyTooLarge());
  response_.body.append(data);
  return Ok();
}

Error ResponseParser::BodyTooLarge() const {
  return Errorf("http: response body is larger than {} bytes", max_body_size_);
}

}  // namespace kelvo::http::detail
