// The HTTP answer reader, fed a connection's bytes at once and again in
// pieces of sizes chosen by the input: both give the same outcome (the same
// error, or the same complete answer with the same count of unused bytes),
// and no answer holds more body than allowed or more head than kMaxHeadBytes.
//
// Input: method byte, body limit byte, four bytes seeding the piece sizes,
// then the bytes of the connection.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/response_parser.h"

namespace {

using kelvo::http::detail::ResponseParser;

struct Outcome {
  std::string error;  // empty when none
  bool done = false;
  size_t unused = 0;
  kelvo::http::Response answer;
};

Outcome Read(std::string_view method, size_t max_body,
             const std::vector<std::string_view>& pieces) {
  ResponseParser parser(method, max_body);
  Outcome out;
  for (std::string_view piece : pieces) {
    if (kelvo::Status st = parser.Feed(piece); !st) {
      out.error = st.error().Text();
      return out;
    }
  }
  if (!parser.Done()) {
    if (kelvo::Status st = parser.Finish(); !st) {
      out.error = st.error().Text();
      return out;
    }
  }
  out.done = parser.Done();
  out.unused = parser.UnusedBytes();
  out.answer = parser.TakeAnswer();
  return out;
}

std::string Describe(const Outcome& o) {
  if (!o.error.empty()) return "error " + o.error;
  std::string text = "status " + std::to_string(o.answer.status) + ", " +
                     std::to_string(o.answer.headers.size()) + " headers, body of " +
                     std::to_string(o.answer.body.size()) + ", unused " + std::to_string(o.unused) +
                     (o.done ? ", done" : ", not done");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "PATCH"};
  std::string_view rest = kelvo::fuzz::AsText(data, size);
  const std::string_view method = kMethods[kelvo::fuzz::TakeByte(rest) % std::size(kMethods)];
  const uint8_t limit_byte = kelvo::fuzz::TakeByte(rest);
  const size_t max_body = limit_byte == 255 ? 1 << 20 : limit_byte;
  uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = seed << 8 | kelvo::fuzz::TakeByte(rest);

  const Outcome whole = Read(method, max_body, {rest});

  std::vector<std::string_view> pieces;
  std::string_view left = rest;
  while (!left.empty()) {
    seed = seed * 1664525u + 1013904223u;
    // Mostly small pieces, now and then a larger one.
    size_t n = (seed >> 16) % 8 == 0 ? (seed >> 8) % 512 + 1 : (seed >> 16) % 4 + 1;
    n = std::min(n, left.size());
    pieces.push_back(left.substr(0, n));
    left.remove_prefix(n);
  }
  pieces.push_back({});  // an empty read changes nothing
  const Outcome split = Read(method, max_body, pieces);

  const bool same = whole.error == split.error && whole.done == split.done &&
                    whole.unused == split.unused && whole.answer.status == split.answer.status &&
                    whole.answer.headers == split.answer.headers &&
                    whole.answer.body == split.answer.body;
  FUZZ_CHECK(same, "whole", Describe(whole), "in pieces", Describe(split));
  if (!whole.error.empty()) return 0;

  FUZZ_CHECK(whole.done, "outcome", Describe(whole));
  FUZZ_CHECK(whole.answer.body.size() <= max_body, "outcome", Describe(whole));
  size_t head = 0;
  for (const auto& [name, value] : whole.answer.headers) head += name.size() + value.size();
  FUZZ_CHECK(head <= kelvo::http::detail::kMaxHeadBytes, "outcome", Describe(whole));
  FUZZ_CHECK(whole.answer.status >= 200 && whole.answer.status <= 999, "outcome", Describe(whole));
  // Nothing but the body's bytes, the heads and the unused rest came in.
  FUZZ_CHECK(whole.answer.body.size() + head + whole.unused <= rest.size(), "outcome",
             Describe(whole));
  return 0;
}
