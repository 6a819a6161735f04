#include "http/client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "common/quote.h"
#include "http/connection.h"
#include "http/net.h"
#include "http/proxy.h"
#include "http/request_head.h"
#include "http/response_parser.h"
#include "http/text.h"
#include "http/tls.h"
#include "http/url.h"

namespace kelvo::http {
namespace detail {

// How a client reuses connections and TLS sessions.
struct Reuse {
  Duration keep_idle{0};  // zero: connections are not kept
  bool resume = false;
};

struct ClientShared {
  ClientShared(std::optional<Error> setup_error, std::vector<ExtraCa> cas,
               ProxySettings proxy_settings, Reuse reuse)
      : setup_error(std::move(setup_error)),
        proxies(std::move(proxy_settings)),
        reuse(reuse),
        tls(std::move(cas)),
        pool(reuse.keep_idle) {}

  // Fails every request: a CA file or a setting that cannot be used.
  const std::optional<Error> setup_error;
  const ProxySettings proxies;
  const Reuse reuse;
  TlsContext tls;
  ConnectionPool pool;
  TlsSessions sessions;
};

}  // namespace detail

namespace {

using detail::Connection;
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

// The reuse settings of the environment; each unset when its variable is.
struct EnvironmentReuse {
  std::optional<Duration> keep_idle;
  std::optional<bool> resume;
};

// KELVO_HTTP_KEEP_IDLE and KELVO_HTTP_TLS_RESUME, read once per process.
const Result<EnvironmentReuse>& ReuseFromEnvironment() {
  static const Result<EnvironmentReuse> reuse = []() -> Result<EnvironmentReuse> {
    EnvironmentReuse out;
    if (const char* idle = std::getenv("KELVO_HTTP_KEEP_IDLE"); idle != nullptr && *idle != '\0') {
      Result<Duration> parsed = ParseDuration(idle);
      if (!parsed) return Fail("http: invalid KELVO_HTTP_KEEP_IDLE", parsed.error());
      if (*parsed < Duration::zero()) {
        return Fail(
            Errorf("http: invalid KELVO_HTTP_KEEP_IDLE: negative duration {}", Quote(idle)));
      }
      out.keep_idle = *parsed;
    }
    if (const char* resume = std::getenv("KELVO_HTTP_TLS_RESUME");
        resume != nullptr && *resume != '\0') {
      std::string_view value = resume;
      if (value != "0" && value != "1") {
        return Fail(Errorf("http: invalid KELVO_HTTP_TLS_RESUME {}: want 0 or 1", Quote(value)));
      }
      out.resume = value == "1";
    }
    return out;
  }();
  return reuse;
}

// The options' reuse settings, else the environment's, else the defaults.
Result<detail::Reuse> ReuseFor(const ClientOptions& options) {
  std::optional<Duration> keep_idle = options.keep_idle;
  std::optional<bool> resume = options.resume_tls_sessions;
  if (!keep_idle || !resume) {
    const Result<EnvironmentReuse>& env = ReuseFromEnvironment();
    if (!env) return Fail(env.error());
    if (!keep_idle) keep_idle = env->keep_idle.value_or(kDefaultKeepIdle);
    if (!resume) resume = env->resume.value_or(*keep_idle > Duration::zero());
  }
  return detail::Reuse{.keep_idle = std::max(*keep_idle, Duration::zero()), .resume = *resume};
}

// Reads from `stream` into `parser` until the answer is complete (or, with
// `head_only`, until its final head is).
Status ReadAnswer(Stream& stream, ResponseParser& parser, bool head_only) {
  // On the heap: a buffer on the stack would stay resident in the stack of
  // every thread that ever made a request, where one freed block is reused.
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  while (!(head_only ? parser.HeadComplete() : parser.Done())) {
    Result<size_t> n = stream.Read(buffer.get(), kReadSize);
    if (!n) return Fail(n.error());
    if (*n == 0) return parser.Finish();
    if (Status s = parser.Feed({buffer.get(), *n}); !s) return s;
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
  // The key of the connections and TLS sessions that serve the request.
  std::string origin;
};

// The idle connections and TLS sessions of a client are per origin: scheme,
// host (as the URL names it, so a TLS session is offered only to the name it
// was made for) and port, and the proxy with its credentials.
std::string OriginOf(const Url& url, const std::optional<Proxy>& proxy) {
  std::string origin = url.scheme + "://" + url.host + ":" + detail::PortOf(url);
  if (proxy) origin += " via " + proxy->host + ":" + proxy->port + " " + proxy->authorization;
  return origin;
}

// RFC 9110's idempotent methods: sending one again does no more than
// sending it once.
bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// A new connection for the exchange, through the proxy's tunnel and the TLS
// handshake as the URL needs, resuming the origin's TLS session when there
// is one.
Result<std::unique_ptr<Connection>> Connect(const Exchange& x, detail::ClientShared& shared,
                                            const Deadline& deadline) {
  SSL_CTX* ctx = nullptr;
  const bool https = x.url.scheme == "https";
  if (https) {
    Result<SSL_CTX*> made = shared.tls.Get();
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

  auto connection = std::make_unique<Connection>(std::move(*socket), deadline);
  if (!https) return connection;
  if (x.proxy) {
    if (Status s = OpenTunnel(connection->plain, x.url, *x.proxy); !s) return Fail(s.error());
  }
  detail::Session session = shared.reuse.resume ? shared.sessions.Take(x.origin) : nullptr;
  Result<std::unique_ptr<detail::TlsStream>> opened =
      detail::TlsStream::Open(ctx, connection->socket.Fd(), x.url.host, deadline, session.get());
  if (!opened) return Fail(opened.error());
  connection->tls = std::move(*opened);
  return connection;
}

// How one sending of the request over a connection ended.
struct Attempt {
  Result<Response> response;
  // Failed, but the server cannot have acted on the request: it did not go
  // out whole, or an idempotent one got no byte of an answer.
  bool unanswered = false;
  // Succeeded, and the connection may carry another request.
  bool reusable = false;
};

Attempt SendOver(Connection& connection, const Exchange& x, const Deadline& deadline,
                 bool keep_alive) {
  detail::Stream& stream = connection.stream();
  stream.Rebind(deadline);
  detail::HeadOptions head_options{.keep_alive = keep_alive};
  if (x.proxy && !connection.tls) {
    head_options.absolute_form = true;
    head_options.proxy_authorization = x.proxy->authorization;
  }
  std::string wire = detail::RequestHead(x.request, x.url, head_options);
  if (detail::SendsBody(x.request)) wire += x.request.body;
  if (Status s = stream.Write(wire); !s) return {.response = Fail(s.error()), .unanswered = true};

  ResponseParser parser(x.request.method, x.options.max_body_size);
  if (Status s = ReadAnswer(stream, parser, /*head_only=*/false); !s) {
    return {.response = Fail(s.error()),
            .unanswered = stream.Received() == 0 && Idempotent(x.request.method)};
  }
  bool reusable = parser.Reusable();
  return {.response = parser.TakeAnswer(), .reusable = reusable};
}

Result<Response> Perform(const Exchange& x, detail::ClientShared& shared,
                         const Deadline& deadline) {
  const bool keep_alive = shared.reuse.keep_idle > Duration::zero();
  std::unique_ptr<Connection> connection;
  if (keep_alive) connection = shared.pool.Take(x.origin, std::chrono::steady_clock::now());
  const bool kept = connection != nullptr;
  if (!kept) {
    Result<std::unique_ptr<Connection>> made = Connect(x, shared, deadline);
    if (!made) return Fail(made.error());
    connection = std::move(*made);
  }
  Attempt attempt = SendOver(*connection, x, deadline, keep_alive);
  // A kept connection that the server closed as the request went out: once
  // more over a new one.
  if (!attempt.response && kept && attempt.unanswered && !deadline.Passed()) {
    connection.reset();
    Result<std::unique_ptr<Connection>> made = Connect(x, shared, deadline);
    if (!made) return Fail(made.error());
    connection = std::move(*made);
    attempt = SendOver(*connection, x, deadline, keep_alive);
  }
  if (!attempt.response) return Fail(attempt.response.error());

  if (connection->tls && shared.reuse.resume) {
    shared.sessions.Keep(x.origin, connection->tls->ResumableSession());
  }
  if (keep_alive && attempt.reusable) {
    shared.pool.Put(x.origin, std::move(connection), std::chrono::steady_clock::now());
  }
  return std::move(attempt.response);
}

}  // namespace

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  std::optional<Error> setup_error;
  std::vector<ExtraCa> cas;
  const Result<std::optional<ExtraCa>>& env_ca = EnvironmentCa();
  if (!env_ca) {
    setup_error = env_ca.error();
  } else if (!options_.ca_file.empty()) {
    Result<std::string> own = ReadCaFile(options_.ca_file);
    if (own) {
      cas.push_back({options_.ca_file, std::move(*own)});
    } else {
      setup_error = own.error();
    }
  }
  if (!setup_error && env_ca && *env_ca) cas.push_back(**env_ca);
  Result<detail::Reuse> reuse = ReuseFor(options_);
  if (!reuse && !setup_error) setup_error = reuse.error();
  shared_ = std::make_shared<detail::ClientShared>(std::move(setup_error), std::move(cas),
                                                   detail::ProxySettings::FromEnvironment(),
                                                   reuse.value_or(detail::Reuse{}));
}

Result<Response> Client::Do(const Request& request) const {
  const std::string op = TitleCase(request.method) + " " + Quote(RedactUrl(request.url));
  auto fail = [&](Error cause) { return Fail(op, std::move(cause)); };

  if (shared_->setup_error) return fail(*shared_->setup_error);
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
  Result<Response> response =
      Perform({request, *url, *proxy, options_, OriginOf(*url, *proxy)}, *shared_, deadline);
  if (!response) return fail(response.error());
  return response;
}

}  // namespace kelvo::http
