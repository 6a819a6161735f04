#include "http/client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/quote.h"
#include "http/net.h"
#include "http/proxy.h"
#include "http/request_head.h"
#include "http/response_parser.h"
#include "http/text.h"
#include "http/tls.h"
#include "http/url.h"

namespace kelvo::http {
namespace detail {

struct ClientShared {
  ClientShared(std::optional<Error> ca_error, std::vector<ExtraCa> cas,
               ProxySettings proxy_settings)
      : ca_error(std::move(ca_error)), proxies(std::move(proxy_settings)), tls(std::move(cas)) {}

  const std::optional<Error> ca_error;
  const ProxySettings proxies;
  TlsContext tls;
};

}  // namespace detail

namespace {

using detail::Deadline;
using detail::ExtraCa;
using detail::Proxy;
using detail::ResponseParser;
using detail::Stream;

constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";
// What one read takes from a connection.
constexpr size_t kReadSize = 16 * 1024;

// "POST" -> "Post", as the request is named in error texts.
std::string TitleCase(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = detail::Lower(out[i]);
  return out;
}

// A header value may not end the header line early.
bool IsHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The certificates of a PEM file, or why they cannot be used.
Result<std::string> ReadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("http: cannot read CA file {}: {}", path, detail::Reason(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Errorf("http: cannot read CA file {}", path));
  std::string pem = text.str();
  if (pem.find(kPemCertificate) == std::string::npos) {
    return Fail(Errorf("http: CA file {} holds no PEM certificate", path));
  }
  return pem;
}

// KELVO_CA_FILE, read once per process.
const Result<std::optional<ExtraCa>>& EnvironmentCa() {
  static const Result<std::optional<ExtraCa>> ca = []() -> Result<std::optional<ExtraCa>> {
    const char* path = std::getenv("KELVO_CA_FILE");
    if (path == nullptr || *path == '\0') return std::nullopt;
    Result<std::string> pem = ReadCaFile(path);
    if (!pem) return Fail(pem.error());
    return ExtraCa{path, std::move(*pem)};
  }();
  return ca;
}

// Reads from `stream` into `parser` until the answer is complete (or, with
// `head_only`, until its final head is).
Status ReadAnswer(Stream& stream, ResponseParser& parser, bool head_only) {
  char buffer[kReadSize];
  while (!(head_only ? parser.HeadComplete() : parser.Done())) {
    Result<size_t> n = stream.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return parser.Finish();
    if (Status s = parser.Feed({buffer, *n}); !s) return s;
  }
  return Ok();
}

// Asks the proxy on `stream` for a tunnel to the URL's host and port.
Status OpenTunnel(Stream& stream, const Url& url, const Proxy& proxy) {
  if (Status s = stream.Write(detail::ConnectHead(url, proxy.authorization)); !s) return s;
  // Only the head is read, so no body limit applies.
  ResponseParser parser("CONNECT", std::numeric_limits<size_t>::max());
  if (Status s = ReadAnswer(stream, parser, /*head_only=*/true); !s) return s;
  long status = parser.Answer().status;
  if (status < 200 || status > 299) {
    return Fail(Errorf("http: proxy answered CONNECT with status {}", status));
  }
  // The server speaks first in no TLS version, so the proxy has nothing to
  // pass on yet.
  if (parser.UnusedBytes() > 0) {
    return Fail(Error("http: proxy sent data after its answer to CONNECT"));
  }
  return Ok();
}

struct Exchange {
  const Request& request;
  const Url& url;
  const std::optional<Proxy>& proxy;
  const ClientOptions& options;
};

Result<Response> Perform(const Exchange& x, detail::TlsContext& tls, const Deadline& deadline) {
  const bool https = x.url.scheme == "https";
  SSL_CTX* ctx = nullptr;
  if (https) {
    Result<SSL_CTX*> made = tls.Get();
    if (!made) return Fail(made.error());
    ctx = *made;
  }

  const std::string& host = x.proxy ? x.proxy->host : x.url.host;
  const std::string port = x.proxy ? x.proxy->port : detail::PortOf(x.url);
  Result<std::vector<detail::Address>> addresses =
      detail::Resolve(host, port, x.proxy ? "proxy" : "host", deadline, x.options.lookup);
  if (!addresses) return Fail(addresses.error());
  Result<detail::Socket> socket =
      detail::Connect(*addresses, host, port, deadline, x.options.connect_attempt_delay);
  if (!socket) return Fail(socket.error());

  detail::PlainStream plain(socket->Fd(), deadline);
  Stream* stream = &plain;
  std::unique_ptr<detail::TlsStream> tls_stream;
  detail::HeadOptions head_options;
  if (https) {
    if (x.proxy) {
      if (Status s = OpenTunnel(plain, x.url, *x.proxy); !s) return Fail(s.error());
    }
    Result<std::unique_ptr<detail::TlsStream>> opened =
        detail::TlsStream::Open(ctx, socket->Fd(), x.url.host, deadline);
    if (!opened) return Fail(opened.error());
    tls_stream = std::move(*opened);
    stream = tls_stream.get();
  } else if (x.proxy) {
    head_options = {.absolute_form = true, .proxy_authorization = x.proxy->authorization};
  }

  std::string wire = detail::RequestHead(x.request, x.url, head_options);
  if (detail::SendsBody(x.request)) wire += x.request.body;
  if (Status s = stream->Write(wire); !s) return Fail(s.error());

  ResponseParser parser(x.request.method, x.options.max_body_size);
  if (Status s = ReadAnswer(*stream, parser, /*head_only=*/false); !s) return Fail(s.error());
  return parser.TakeAnswer();
}

}  // namespace

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  std::optional<Error> ca_error;
  std::vector<ExtraCa> cas;
  const Result<std::optional<ExtraCa>>& env_ca = EnvironmentCa();
  if (!env_ca) {
    ca_error = env_ca.error();
  } else if (!options_.ca_file.empty()) {
    Result<std::string> own = ReadCaFile(options_.ca_file);
    if (own) {
      cas.push_back({options_.ca_file, std::move(*own)});
    } else {
      ca_error = own.error();
    }
  }
  if (!ca_error && env_ca && *env_ca) cas.push_back(**env_ca);
  shared_ = std::make_shared<detail::ClientShared>(std::move(ca_error), std::move(cas),
                                                   detail::ProxySettings::FromEnvironment());
}

Result<Response> Client::Do(const Request& request) const {
  const std::string op = TitleCase(request.method) + " " + Quote(RedactUrl(request.url));
  auto fail = [&](Error cause) { return Fail(op, std::move(cause)); };

  if (shared_->ca_error) return fail(*shared_->ca_error);
  if (!detail::IsToken(request.method)) {
    return fail(Errorf("http: invalid method {}", Quote(request.method)));
  }
  Result<Url> url = ParseUrl(request.url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(Errorf("http: unsupported protocol scheme {}", Quote(url->scheme)));
  }
  for (const auto& [name, value] : request.headers) {
    if (!detail::IsToken(name)) {
      return fail(Errorf("http: invalid header field name {}", Quote(name)));
    }
    if (!IsHeaderValue(value)) {
      return fail(Errorf("http: invalid header field value for {}", Quote(name)));
    }
  }
  Result<std::optional<Proxy>> proxy = detail::ProxyFor(*url, shared_->proxies);
  if (!proxy) return fail(proxy.error());

  const Deadline deadline(options_.timeout);
  Result<Response> response = Perform({request, *url, *proxy, options_}, shared_->tls, deadline);
  if (!response) return fail(response.error());
  return response;
}

}  // namespace kelvo::http
