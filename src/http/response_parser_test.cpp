/*
 * Drives ResponseParser with literal wire text and compares the answer it builds, or the exact
 * text of its error, with what a table row expects. Where only the outcome matters, a check goes
 * through Parse, which feeds the pieces in order, ends the connection if the answer is still open
 * and takes the answer out; checks of the state midway or at the end use a parser directly. Splits
 * cuts the same bytes at different places, so that a result that depends on where a read ended
 * shows up. Pieces are views, so the wire text must outlive the parse.
 */
#include "http/response_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::http::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// 1 MiB, far above every body parsed with it here, so that the body limit plays no part unless a
// test sets its own.
constexpr size_t kNoLimit = 1 << 20;

// Feeds `pieces` in order, then the end of the connection when the answer
// is not complete yet.
Result<Response> Parse(std::string_view method, const std::vector<std::string_view>& pieces,
                       size_t max_body_size = kNoLimit) {
  ResponseParser parser(method, max_body_size);
  for (std::string_view piece : pieces) {
    // The first failing piece ends the parse, so the error reported is that of Feed and not a
    // later one from Finish.
    if (Status s = parser.Feed(piece); !s) return Fail(s.error());
  }
  // A body that runs until the close is completed only here, and an answer that was cut short gets
  // its error here. A complete answer skips Finish, as a client need not wait for the close.
  if (!parser.Done()) {
    if (Status s = parser.Finish(); !s) return Fail(s.error());
  }
  return parser.TakeAnswer();
}

// The ways a connection may cut an answer into reads: whole, a byte at a
// time, and in two at every place.
std::vector<std::vector<std::string_view>> Splits(std::string_view wire) {
  // The order is relied on: entry 0 is the whole text and entry 1 the single bytes, and tests pick
  // them by index. A text of n bytes gives n + 1 entries, as there are n - 1 places to cut it in
  // two. It must not be empty, or entry 1 would have no first piece to describe.
  std::vector<std::vector<std::string_view>> out = {{wire}, {}};
  for (size_t i = 0; i < wire.size(); ++i) out[1].push_back(wire.substr(i, 1));
  // From 1 to size - 1, so that neither half is empty.
  for (size_t i = 1; i < wire.size(); ++i) out.push_back({wire.substr(0, i), wire.substr(i)});
  return out;
}

// One row of the framing test: the request's method and the bytes of the answer, then the status,
// headers and body expected from them. The headers are compared in order and with their letter
// case.
struct Answer {
  std::string name;
  std::string method;
  std::string wire;
  long status;
  std::vector<Header> headers;
  std::string body;
};

// Runs each row through all the cuts of Splits and expects the same answer from each. The rows
// cover the three framings, answers that have no body whatever their headers say, and looser forms
// that are still read, such as bare LF line ends.
TEST(ResponseParserTest, ReadsEveryFramingInAnyPieces) {
  // 26 letters, which is the chunk size 1A in the chunked row (16 + 10). The space after that size
  // and the extension after the 5 must both be ignored.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // The expected headers are those of the final answer alone: fields of interim answers and
  // trailers such as X-Checksum are left out. A folded value is joined by one space, so "one" and
  // "  two" give "one two". The body that runs until the close keeps its last CRLF, since no line
  // rules apply to it.
  const Answer cases[] = {
      {"by length",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
       200,
       {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
       "hello"},
      {"chunked with extensions and trailers",
       "POST",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n1A \r\n" +
           letters + "\r\n0\r\nX-Checksum: 1\r\n\r\n",
       201,
       {{"Transfer-Encoding", "chunked"}},
       "hello" + letters},
      {"until the connection closes",
       "GET",
       "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nall of it\r\n",
       200,
       {{"Server", "old"}},
       "all of it\r\n"},
      {"interim answers dropped",
       "POST",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       404,
       {{"Content-Length", "2"}},
       "no"},
      {"HEAD has no body",
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n",
       200,
       {{"Content-Length", "5000"}},
       ""},
      {"204 has no body",
       "DELETE",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
       204,
       {{"Content-Length", "5"}},
       ""},
      {"304 has no body",
       "GET",
       "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
       304,
       {{"ETag", "\"x\""}},
       ""},
      {"chunked wins over Content-Length",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       200,
       {{"Content-Length", "100"}, {"Transfer-Encoding", "Chunked"}},
       "ok"},
      {"bare LF, no reason, spaces, folded value",
       "GET",
       "HTTP/1.1 200\nX-A:   spaced out \t\nX-Fold: one\n  two\nX-Empty:\nContent-Length: 3\n\nabc",
       200,
       {{"X-A", "spaced out"}, {"X-Fold", "one two"}, {"X-Empty", ""}, {"Content-Length", "3"}},
       "abc"},
      {"repeated equal lengths",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3, 3\r\n\r\nabc",
       200,
       {{"Content-Length", "3"}, {"content-length", "3, 3"}},
       "abc"},
      {"empty body by length",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"Content-Length", "0"}},
       ""},
  };
  for (const Answer& c : cases) {
    for (const auto& pieces : Splits(c.wire)) {
      // The number of pieces and the length of the first identify the cut: "2 pieces, the first 17
      // bytes" is a cut right after "HTTP/1.1 200 OK" and its CRLF.
      SCOPED_TRACE(c.name + " in " + std::to_string(pieces.size()) + " pieces, the first " +
                   std::to_string(pieces[0].size()) + " bytes");
      Result<Response> r = Parse(c.method, pieces);
      // Must be an ASSERT, since the lines below read the value of r, which a failed parse does
      // not have.
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->headers, c.headers);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// Finish is not called here: the parser must know from the bytes alone that the answer is over.
// For HEAD the declared two bytes must not be taken from what follows, and for CONNECT the rest
// belongs to the tunnel.
TEST(ResponseParserTest, CompleteAnswerNeedsNoCloseAndIgnoresWhatFollows) {
  const struct {
    std::string method;
    std::string wire;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
      {"CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    ResponseParser parser(c.method, kNoLimit);
    // Bytes after the end are no error for Feed; it counts the 7 of "garbage" and drops them.
    ASSERT_TRUE(parser.Feed(c.wire + "garbage").has_value());
    EXPECT_TRUE(parser.Done());
    EXPECT_EQ(parser.UnusedBytes(), 7u);
    EXPECT_EQ(parser.Answer().body, c.method == "GET" ? "ok" : "");
  }
}

// Each row changes one condition of Reusable. The row with a close in the interim answer shows
// that only the final answer's Connection header counts, and the row with two Connection fields
// that the option is found in any of them, within a list and in any letter case.
TEST(ResponseParserTest, OnlyAWholeFramedHttp11AnswerLeavesTheConnectionReusable) {
  const struct {
    std::string name;
    std::string method;
    std::string wire;  // fed in one piece, then the end of the connection if not done
    bool reusable;
  } cases[] = {
      {"by length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true},
      {"after an interim answer with close", "GET",
       "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       true},
      {"keep-alive named", "GET",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
      {"close", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false},
      {"close among other options", "GET",
       "HTTP/1.1 204 No Content\r\nConnection: Upgrade\r\nconnection: foo, CLOSE\r\n\r\n", false},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"body until close", "GET", "HTTP/1.1 200 OK\r\n\r\nok", false},
      {"bytes after the answer", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseParser parser(c.method, kNoLimit);
    ASSERT_TRUE(parser.Feed(c.wire).has_value());
    // Only the body that runs until the close is still open at this point. It is completed by
    // Finish, yet its connection is gone and so not reusable.
    if (!parser.Done()) {
      ASSERT_TRUE(parser.Finish().has_value());
    }
    EXPECT_EQ(parser.Reusable(), c.reusable);
  }

  // Not before the answer is whole.
  ResponseParser parser("GET", kNoLimit);
  // One of the two body bytes has arrived, so nothing but the missing end stands against reuse.
  ASSERT_TRUE(parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no").has_value());
  EXPECT_FALSE(parser.Reusable());
}

// Only a 2xx answer to CONNECT ends with its head. A refusal is framed like other answers, so its
// 20 bytes of body are still awaited, while the status can be read as soon as HeadComplete is
// true.
TEST(ResponseParserTest, HeadOfARefusedConnectIsCompleteBeforeItsBody) {
  ResponseParser parser("CONNECT", kNoLimit);
  ASSERT_TRUE(parser
                  .Feed("HTTP/1.1 407 Proxy Authentication Required\r\n"
                        "Content-Length: 20\r\n\r\n")
                  .has_value());
  EXPECT_TRUE(parser.HeadComplete());
  EXPECT_FALSE(parser.Done());
  EXPECT_EQ(parser.Answer().status, 407);
}

TEST(ResponseParserTest, RefusesBrokenAnswers) {
  // Longer than the 65536 bytes that heads or trailers may take, so a line filled with it fails
  // although its end never comes.
  const std::string big(70000, 'a');
  // Rows without a line end at the close test Finish; the others must fail in Feed. The long
  // garbage line shows its first 64 characters, the 9 of "HTTP/1.1 " and 55 more. The chunk size
  // with 16 zeros is 2^64, one more than a uint64_t holds, and must not wrap to 0, which would
  // read as the last chunk.
  const struct {
    std::string name;
    std::string wire;
    std::string error;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n",
       "http: malformed response status line \"SSH-2.0-OpenSSH_9.2\""},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n",
       "http: malformed response status line \"HTTP/1.1 20 OK\""},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n",
       "http: malformed response status line \"HTTP/1.1 2000 OK\""},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n",
       "http: malformed response status line \"HTTP/1.1 099 Odd\""},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n",
       "http: malformed response status line \"HTTP/2 200\""},
      {"long garbage line shown in part", "HTTP/1.1 " + big.substr(0, 200) + "\r\n",
       "http: malformed response status line \"HTTP/1.1 " + big.substr(0, 55) + "\""},
      {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
       "http: malformed response header line"},
      {"space before colon", "HTTP/1.1 200 OK\r\nBad Name : x\r\n\r\n",
       "http: malformed response header line"},
      {"fold before any header", "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       "http: malformed response header line"},
      {"CR inside a value", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
       "http: malformed response header line"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
       "http: invalid Content-Length \"12a\""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "http: invalid Content-Length \"-1\""},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       "http: invalid Content-Length \"\""},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "http: invalid Content-Length \"99999999999999999999\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "http: conflicting Content-Length values"},
      {"two lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd",
       "http: conflicting Content-Length values"},
      {"compressed transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "http: unsupported transfer coding \"gzip, chunked\""},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "http: malformed chunked body"},
      {"chunk size missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "http: malformed chunked body"},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       "http: malformed chunked body"},
      {"chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "http: malformed chunked body"},
      {"endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + big,
       "http: malformed chunked body"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX: " + big,
       "http: response headers are larger than 65536 bytes"},
      {"endless trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + big,
       "http: response trailers are larger than 65536 bytes"},
      {"closed in the status line", "HTTP/1.1 20",
       "http: connection closed before the response headers arrived"},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-",
       "http: connection closed before the response headers arrived"},
      {"closed in a body by length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "http: connection closed before the whole body arrived"},
      {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "http: connection closed before the whole body arrived"},
      {"closed before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "http: connection closed before the whole body arrived"},
      {"closed in the trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n",
       "http: connection closed before the whole body arrived"},
  };
  for (const auto& c : cases) {
    // Byte-at-a-time feeding must meet the same error as one piece.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? " byte by byte" : " whole"));
      // The pieces are copied out of the temporary list, but they still point into c.wire, which
      // lives as long as the table.
      std::vector<std::string_view> pieces = Splits(c.wire)[bytewise ? 1 : 0];
      Result<Response> r = Parse("GET", pieces);
      // The streamed text is evaluated only when the assertion fails, which is when r does hold an
      // answer to show.
      ASSERT_FALSE(r.has_value()) << "status " << r->status << ", body " << r->body;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The limit counts each byte of the head, line ends and the closing blank line included. It is
// tested at exactly 65536 bytes, at one more, and as a sum over many small heads.
TEST(ResponseParserTest, HeadsMayTakeUpTo64KiBTogether) {
  // 44 bytes, which with the 4 of the end leaves 65536 - 48 = 65488 bytes of filler.
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  const std::string fits =
      start + std::string(kMaxHeadBytes - start.size() - end.size(), 'f') + end;
  ASSERT_EQ(fits.size(), kMaxHeadBytes);
  Result<Response> r = Parse("GET", {fits});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->headers.size(), 2u);

  // One more byte of filler makes 65537, which must already fail.
  const std::string over =
      start + std::string(kMaxHeadBytes - start.size() - end.size() + 1, 'f') + end;
  Result<Response> too_big = Parse("GET", {over});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Text(), "http: response headers are larger than 65536 bytes");

  // Interim answers count too, so that a peer cannot send them forever.
  std::string interim;
  while (interim.size() <= kMaxHeadBytes) interim += "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n";
  // Each interim head has 31 bytes, far below the limit, and the first piece holds 2115 of them,
  // 65565 bytes. Only a count that is kept from one head to the next can refuse it.
  Result<Response> endless = Parse("GET", {interim, "HTTP/1.1 200 OK\r\n\r\n"});
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Text(), "http: response headers are larger than 65536 bytes");
}

// "HTTP/1.1 200 OK" with Content-Length: 0 and `more` fields "a: <n>".
std::string HeadWithFields(size_t more) {
  // Gives more + 1 fields, as Content-Length is one of them. The blank line is left to the caller,
  // who may first add folded lines. The status line takes 17 bytes with its CRLF, so substr(17)
  // leaves just the fields to be put under another status line.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  for (size_t i = 0; i < more; ++i) head += "a: " + std::to_string(i) + "\r\n";
  return head;
}

// Checks the field limit on both sides: 99 fields besides Content-Length make 100 and pass, 100
// make 101 and fail. Folded lines add no field, and the count starts anew with each head, unlike
// the count of bytes.
TEST(ResponseParserTest, AnswerMayHaveUpTo100HeaderFields) {
  const std::string too_many = "http: response has more than 100 header fields";
  const struct {
    std::string name;
    std::string wire;
    size_t fields;  // kept; 0 when the answer fails
  } cases[] = {
      {"at the limit", HeadWithFields(99) + "\r\n", 100},
      {"folded lines are part of their field",
       HeadWithFields(99) + " folded\r\n\tand again\r\n\r\n", 100},
      {"each answer has its own limit",
       "HTTP/1.1 103 Early Hints\r\n" + HeadWithFields(99).substr(17) + "\r\n" +
           HeadWithFields(99) + "\r\n",
       100},
      {"one over", HeadWithFields(100) + "\r\n", 0},
      {"one over in an interim answer",
       "HTTP/1.1 100 Continue\r\n" + HeadWithFields(100).substr(17) + "\r\n" + HeadWithFields(0) +
           "\r\n",
       0},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? " byte by byte" : " whole"));
      Result<Response> r = Parse("GET", Splits(c.wire)[bytewise ? 1 : 0]);
      // A 0 marks a row that must fail; no row expects an answer without fields.
      if (c.fields == 0) {
        ASSERT_FALSE(r.has_value()) << r->headers.size() << " fields";
        EXPECT_EQ(r.error().Text(), too_many);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->headers.size(), c.fields);
        // The folded text went into the last "a" field and did not become a field of its own.
        EXPECT_EQ(r->headers.back().first, "a");
      }
    }
  }

  // 64 KiB of the shortest lines are refused, and never more than 100 of
  // them are kept on the way.
  std::string tiny = "HTTP/1.1 200 OK\r\n";
  while (tiny.size() + 4 < kMaxHeadBytes) tiny += "a:\r\n";
  // The text has 16379 fields in 65533 bytes, just under the byte limit, so it can be refused only
  // for their number. The parser is used directly because Parse would not show what is held after
  // an error.
  ResponseParser parser("GET", kNoLimit);
  Status s = Ok();
  // Stops at the first error. The check of the headers comes before s is looked at again, so it
  // also covers the Feed that fails.
  for (size_t i = 0; i < tiny.size() && s; i += 1000) {
    s = parser.Feed(std::string_view(tiny).substr(i, 1000));
    ASSERT_LE(parser.Answer().headers.size(), kMaxHeaderFields);
  }
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), too_many);
}

// An error shows at most the first 32 bytes of a bad value, followed by the full length when
// something was cut. The rows of 32 and 33 bytes sit on either side of that rule.
TEST(ResponseParserTest, BadValuesShowOnlyTheirStartInErrors) {
  // Each of these bytes is shown as four characters, so the 32 shown take 128. With the status
  // line the head stays under 64 KiB, so it is the value that is refused and not the size of the
  // head.
  const std::string binary(65000, '\xff');
  const std::string x32(32, 'x');
  std::string escaped;
  for (int i = 0; i < 32; ++i) escaped += "\\xff";
  const struct {
    std::string name;
    std::string header;
    std::string error;
  } cases[] = {
      {"length of 65000 bytes", "Content-Length: " + binary,
       "http: invalid Content-Length \"" + escaped + "\"... (65000 bytes)"},
      {"coding of 60000 bytes", "Transfer-Encoding: " + std::string(60000, 'x'),
       "http: unsupported transfer coding \"" + x32 + "\"... (60000 bytes)"},
      {"coding of 32 bytes", "Transfer-Encoding: " + x32,
       "http: unsupported transfer coding \"" + x32 + "\""},
      {"coding of 33 bytes", "Transfer-Encoding: " + x32 + "y",
       "http: unsupported transfer coding \"" + x32 + "\"... (33 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The joined text is a temporary that lives until the end of this statement, which is long
    // enough for the views of it that Parse reads.
    Result<Response> r = Parse("GET", {"HTTP/1.1 200 OK\r\n" + c.header + "\r\n\r\n"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    // The longest of these texts, for the 65000-byte length, has 176 characters.
    EXPECT_LT(r.error().Text().size(), 200u);
  }
}

// Tests a body of exactly 10 bytes and one of 11 in each framing. In the chunked row each chunk is
// within the limit by itself, and only the sum, 6 + 5 = 11, goes over it.
TEST(ResponseParserTest, BodyLimitHoldsForEveryFraming) {
  constexpr size_t kLimit = 10;
  const std::string too_large = "http: response body is larger than 10 bytes";
  const struct {
    std::string name;
    std::string head;
    std::string at_limit;  // the body framed to hold 10 bytes
    std::string over;      // the body framed to hold 11 bytes
  } cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: ", "10\r\n\r\n0123456789",
       "11\r\n\r\n0123456789a"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", "6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n", "0123456789", "0123456789a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Response> fits = Parse("GET", {c.head + c.at_limit}, kLimit);
    ASSERT_TRUE(fits.has_value()) << fits.error().Text();
    EXPECT_EQ(fits->body, "0123456789");

    // Whatever the reads, the answer fails and never holds more than the
    // limit.
    const std::string over = c.head + c.over;
    for (const auto& pieces : Splits(over)) {
      ResponseParser parser("GET", kLimit);
      Status status = Ok();
      for (std::string_view piece : pieces) {
        status = parser.Feed(piece);
        // Checked before the status, so that a failing Feed too must not have kept bytes beyond
        // the limit.
        ASSERT_LE(parser.Answer().body.size(), kLimit);
        // An error is final, so the remaining pieces are not fed.
        if (!status) break;
      }
      // Gives an answer that was wrongly accepted so far its normal end, so that the assertion
      // below judges a finished parse.
      if (status && !parser.Done()) status = parser.Finish();
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), too_large);
    }
  }

  // A declared length over the limit fails on the head alone, before any
  // byte of the body is waited for.
  ResponseParser parser("GET", kLimit);
  // The length is 2^32, which would become 0 if it were cut to 32 bits and so slip under the
  // limit.
  Status s = parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), too_large);
}

// Repeated fields are kept apart and not merged, whatever the case of their names.
TEST(ResponseParserTest, HeadersOfTheFinalAnswerKeepTheirOrderAndCase) {
  Result<Response> r = Parse("GET", {"HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nX-Id: 7\r\n"
                                     "Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_THAT(r->headers, ElementsAre(Pair("set-cookie", "a=1"), Pair("X-Id", "7"),
                                      Pair("Set-Cookie", "b=2"), Pair("Content-Length", "0")));
  // Two fields match when case is ignored; the first one received is returned.
  EXPECT_EQ(r->HeaderValue("SET-COOKIE"), "a=1");
}

}  // namespace
}  // namespace kelvo::http::detail
