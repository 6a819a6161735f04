/*
 * Runs an HTTPS server that plays the cloud API and the partner token proxy, with control routes
 * under /sim, and optionally a bridge to the message broker. An API or proxy request first meets
 * any injected fault, then the token check, and only then the fleet or the token issuer. Handlers
 * run on worker threads; the token table and the hang state they share have their own mutexes in
 * Impl. Start makes the certificates, adds the routes and binds before the listener, the bridge
 * and the initial faults follow; Stop releases held requests before it joins the listener.
 */
#include "tools/simulator/simulator.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tools/simulator/certificates.h"
#include "tools/simulator/cloud_bridge.h"
#include "tools/simulator/stats.h"

namespace kelvo::simulator {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Enough workers that requests held by a "hang" fault do not starve the rest.
constexpr int kWorkerThreads = 64;
// Tokens stay good this long past their stated expiry, so a client whose
// clock started counting a moment later is not refused for that moment.
constexpr auto kExpiryGrace = std::chrono::seconds(2);
// Requests one kept connection may carry before the server closes it.
constexpr size_t kKeepAliveRequests = 1000;
constexpr char kScope[] = "READSYSTEM WRITESYSTEM offline_access";

// What the request log line adds beyond method, target and status; the
// handler and the logger of one request run on the same worker thread.
thread_local Clock::time_point request_start;
// A worker thread serves many requests, so the pre-routing handler resets both values each time;
// otherwise a line would carry the notes of an earlier request.
thread_local std::string request_note;

void Note(std::string text) {
  if (!request_note.empty()) request_note += ' ';
  request_note += std::move(text);
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view error,
               std::string_view description) {
  SendJson(res, status, {{"error", error}, {"error_description", description}});
}

// Each byte gives two digits, so 4 bytes give 8 characters. The engine belongs to the thread and
// needs no lock.
std::string RandomHex(int bytes) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", engine() & 0xff);
  return out;
}

// Marks a connection's TLS object once its first request has been counted.
int ConnectionMarkIndex() {
  // Allocated once for the process; a new index on each call would not find the marks set under
  // earlier ones.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// True the first time it is asked about a connection.
bool FirstRequestOn(const SSL* ssl) {
  if (ssl == nullptr || SSL_get_ex_data(ssl, ConnectionMarkIndex()) != nullptr) return false;
  // Only the address matters: any non-null pointer under the index says that the connection has
  // been seen.
  static int mark;
  SSL_set_ex_data(const_cast<SSL*>(ssl), ConnectionMarkIndex(), &mark);
  return true;
}

// Keeps empty pieces: "500,,527" gives three entries, and an empty text gives one empty entry.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last piece comma is npos, so the count reaches far past the end and substr cuts it
    // to what is left.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// Simulator holds this through a unique_ptr, so its address stays fixed for the handlers and the
// listener thread that refer to it.
struct Simulator::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        faults(std::make_shared<Faults>()),
        fleet(options.heaters.empty() ? DefaultHeaters(3) : options.heaters, options.time_scale,
              options.clock) {
    // Filled in before anything can log, so the code below calls options.log without a check.
    if (!options.log) options.log = StdoutLineLog();
  }

  // Must stay the first member: members are initialised in the order of declaration, and the fleet
  // is built from options.
  Options options;
  std::shared_ptr<Faults> faults;
  Fleet fleet;
  Certificates certificates;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  // Stays -1 until Start has bound a socket.
  int port = -1;
  std::unique_ptr<CloudBridge> bridge;
  Stats stats;

  // Guards access_tokens and tokens_issued.
  std::mutex token_mu;
  // Issued access tokens and when each stops being accepted.
  std::map<std::string, Clock::time_point> access_tokens;
  // Not reset by /sim/revoke, so token texts differ even if their random parts repeat.
  int64_t tokens_issued = 0;

  // Stalled requests wait for a new generation (/sim/ok) or for the stop.
  std::mutex hang_mu;
  std::condition_variable hang_cv;
  // Grows with each /sim/ok. A held request remembers the value it found on arrival and leaves
  // once the value differs.
  uint64_t hang_generation = 0;
  // Set by Stop and not cleared again, so a hang that begins afterwards ends at once.
  bool stopping = false;

  std::string IssueTokens() {
    std::lock_guard lock(token_mu);
    auto now = Clock::now();
    // Expired tokens are dropped only here, so until the next issue the counts of /sim/state and
    // /sim/revoke may include some.
    std::erase_if(access_tokens, [&](const auto& t) { return t.second < now; });
    std::string token = fmt::format("sim-at-{}-{}", ++tokens_issued, RandomHex(4));
    // With a token_ttl of 3600 s the token is accepted for 3602 s, while expires_in says 3600.
    access_tokens[token] = now + options.token_ttl + kExpiryGrace;
    return json{{"access_token", token},
                {"token_type", "Bearer"},
                {"expires_in", options.token_ttl.count()},
                {"refresh_token", options.refresh_token},
                {"scope", kScope}}
        .dump();
  }

  // The bearer token of the request, or empty.
  static std::string BearerToken(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    // The match is case sensitive. A header shorter than the prefix fails it too, so substr runs
    // only with at least 7 characters.
    if (header.compare(0, kPrefix.size(), kPrefix) != 0) return "";
    return header.substr(kPrefix.size());
  }

  bool AccessTokenValid(const std::string& token) {
    std::lock_guard lock(token_mu);
    auto it = access_tokens.find(token);
    return it != access_tokens.end() && Clock::now() <= it->second;
  }

  // Answers with the fault in force for this request, if any; true when it
  // did.
  bool Injected(FaultTarget target, std::string_view device, httplib::Response& res) {
    // The handlers call this before they look at the token, so a fault also hits requests with a
    // missing or expired one.
    std::optional<FaultMode> fault = faults->Take(target, device);
    if (!fault) return false;
    Note(fmt::format("[fault {}]", ModeName(*fault)));
    switch (*fault) {
      case FaultMode::kUnauthorized:
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        SendError(res, 401, "invalid_token", "simulated: the access token was refused");
        break;
      case FaultMode::kTooManyRequests:
        res.set_header("Retry-After", "5");
        SendError(res, 429, "too_many_requests", "simulated: rate limit exceeded");
        break;
      case FaultMode::kServerError:
      case FaultMode::kDisconnect:
        SendError(res, 500, "internal_error", "simulated: internal server error");
        break;
      case FaultMode::kHang:
        Hang(res);
        break;
      case FaultMode::kMalformed:
        // Status 200 with JSON that breaks off in the middle, so the failure shows only when the
        // client parses the body.
        res.status = 200;
        res.set_content(R"({"systems":[{"systemId":"sim-system-1","devices":[{"id":)",
                        "application/json");
        break;
      case FaultMode::kHuge:
        // Above the 16 MiB that any sane client keeps of one answer.
        res.status = 200;
        // Well-formed JSON of a little over 17 MiB, so its size is the only thing wrong with it.
        res.set_content("{\"pad\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}",
                        "application/json");
        break;
    }
    return true;
  }

  // Holds the request until /sim/ok, the stop or the hang time has passed,
  // then answers 504 (by then the client has normally given up).
  void Hang(httplib::Response& res) {
    // Logged before the wait, because the request's own line appears only once there is an answer.
    options.log(fmt::format("hang: a request stalls for up to {} ms (POST /sim/ok releases it)",
                            options.hang_for.count()));
    std::unique_lock lock(hang_mu);
    uint64_t generation = hang_generation;
    // The wait lets go of hang_mu, so other requests can hang at the same time. Comparing with the
    // generation found on arrival frees what is held when /sim/ok comes and leaves later hangs
    // alone; it also sends a spurious wake-up back to waiting.
    hang_cv.wait_for(lock, options.hang_for,
                     [&] { return stopping || hang_generation != generation; });
    SendError(res, 504, "timeout", "simulated: the request hung");
  }

  void ReleaseHangs() {
    {
      // Changed under the lock, so a request between its check and its wait cannot miss the
      // notification.
      std::lock_guard lock(hang_mu);
      ++hang_generation;
    }
    hang_cv.notify_all();
  }

  // On false the 401 is already in res, so the handler must return without touching it.
  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    std::string token = BearerToken(req);
    if (token.empty()) {
      Note("no bearer token");
      SendError(res, 401, "invalid_request", "no bearer token");
      return false;
    }
    // Noted before the check, so the log shows refused tokens too.
    Note(fmt::format("token \"{}\"", token));
    if (!AccessTokenValid(token)) {
      Note("(unknown or expired)");
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      SendError(res, 401, "invalid_token", "the access token is unknown or has expired");
      return false;
    }
    return true;
  }

  // Needs the server from MakeServer and must finish before the listener starts.
  void Routes() {
    httplib::SSLServer& s = *server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    if (options.keep_alive.count() > 0) {
      s.set_keep_alive_max_count(kKeepAliveRequests);
      s.set_keep_alive_timeout(options.keep_alive.count());
    } else {
      s.set_keep_alive_max_count(1);
    }
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      request_start = Clock::now();
      request_note.clear();
      stats.Request(req.method, req.path);
      // A connection opened for the controls is left out of the figures.
      if (FirstRequestOn(req.ssl) && RequestKind(req.method, req.path) != "control") {
        // The first request marks the connection whatever its kind, so one opened by a control
        // request stays uncounted even if API requests follow on it.
        stats.Connection(SSL_session_reused(req.ssl) == 1);
      }
      // Passes the request on to the routes below.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Logged before the answer is written, so that whoever has the answer
    // finds the request's line already in the log.
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request_start);
      std::string line =
          fmt::format("https {} {} -> {} ({} ms)", req.method, req.target, res.status, ms.count());
      if (req.method == "PATCH") line += " body " + req.body;
      if (!request_note.empty()) line += " " + request_note;
      options.log(line);
    });

    // The myUplink API.
    s.Get("/v2/protected-ping", [this](const httplib::Request& req, httplib::Response& res) {
      // Both calls fill in res when they end the request, so the handler just returns. The later
      // API routes follow the same pattern.
      if (Injected(FaultTarget::kApi, "", res) || !Authorized(req, res)) return;
      res.status = 204;
    });
    s.Get("/v2/systems/me", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(FaultTarget::kApi, "", res) || !Authorized(req, res)) return;
      SendJson(res, 200, fleet.Systems());
    });
    // The group takes no slash, so a path ending in /points does not match here and goes to the
    // next route.
    s.Get(R"(/v2/devices/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string device = req.matches[1];
      if (Injected(FaultTarget::kApi, device, res) || !Authorized(req, res)) return;
      if (auto answer = fleet.Device(device)) return SendJson(res, 200, *answer);
      SendError(res, 404, "not_found", "no such device");
    });
    s.Get(R"(/v2/devices/([^/]+)/points)",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::string device = req.matches[1];
            if (Injected(FaultTarget::kApi, device, res) || !Authorized(req, res)) return;
            std::optional<std::vector<std::string>> ids;
            // An absent parameter must leave ids unset to mean all points; splitting an empty text
            // would give a list with one empty identifier instead.
            if (req.has_param("parameters")) ids = SplitComma(req.get_param_value("parameters"));
            if (auto answer = fleet.Points(device, ids)) return SendJson(res, 200, *answer);
            SendError(res, 404, "not_found", "no such device");
          });
    s.Patch(R"(/v2/devices/([^/]+)/points)",
            [this](const httplib::Request& req, httplib::Response& res) {
              std::string device = req.matches[1];
              if (Injected(FaultTarget::kApi, device, res) || !Authorized(req, res)) return;
              // Asked before the body is looked at, so an unknown device gets 404 even with a bad
              // body. Left to Write, it would come out as 400.
              if (!fleet.Has(device)) return SendError(res, 404, "not_found", "no such device");
              json values = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
              if (values.is_discarded()) {
                return SendError(res, 400, "bad_request", "the body is not JSON");
              }
              if (auto written = fleet.Write(device, values); !written) {
                return SendError(res, 400, "bad_request", written.error().Text());
              }
              res.status = 204;
            });

    // The partner auth proxy.
    s.Post("/api/control/edge/proxy/refresh",
           [this](const httplib::Request& req, httplib::Response& res) {
             Proxy(req, res, "refreshToken", [this](const std::string& refresh_token) {
               return refresh_token == options.refresh_token;
             });
           });
    s.Post("/api/control/edge/proxy/auth-code",
           [this](const httplib::Request& req, httplib::Response& res) {
             // Codes are not remembered, so any non-empty text works, also a second time.
             Proxy(req, res, "code", [](const std::string& code) { return !code.empty(); });
           });

    // The simulator's own controls.
    s.Post("/sim/fail", [this](const httplib::Request& req, httplib::Response& res) {
      auto fault = ParseFault(req.params);
      if (!fault) {
        res.status = 400;
        return res.set_content(fault.error().Text() + "\n", "text/plain");
      }
      // An unknown device is the only failure of AddFault, hence 404; the form of the query was
      // checked above.
      if (auto added = AddFault(*fault); !added) {
        res.status = 404;
        return res.set_content(added.error().Text() + "\n", "text/plain");
      }
      res.set_content("ok: " + Describe(*fault) + "\n", "text/plain");
    });
    s.Post("/sim/ok", [this](const httplib::Request& req, httplib::Response& res) {
      std::string device = req.get_param_value("device");
      if (!device.empty() && !fleet.Has(device)) {
        res.status = 404;
        return res.set_content("unknown device " + device + "\n", "text/plain");
      }
      // Faults go first: a client released earlier could retry straight into the same fault.
      // ReleaseHangs knows no device, so it frees all held requests even when one device is named.
      faults->Clear(device);
      fleet.SetConnected(device, true);
      ReleaseHangs();
      std::string what = device.empty() ? "everything" : device;
      options.log("controls: faults cleared and heaters connected for " + what);
      res.set_content("ok: " + what + " back to normal\n", "text/plain");
    });
    // Leaves the refresh token valid, so a client can recover from the 401 by way of the proxy.
    s.Post("/sim/revoke", [this](const httplib::Request&, httplib::Response& res) {
      size_t n;
      {
        std::lock_guard lock(token_mu);
        n = access_tokens.size();
        access_tokens.clear();
      }
      options.log(fmt::format("controls: {} access token(s) revoked", n));
      res.set_content(fmt::format("ok: {} access token(s) revoked\n", n), "text/plain");
    });
    s.Post("/sim/tokens", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(IssueTokens(), "application/json");
    });
    s.Get("/sim/stats", [this](const httplib::Request&, httplib::Response& res) {
      SendJson(res, 200, stats.Json());
    });
    s.Get("/sim/state", [this](const httplib::Request&, httplib::Response& res) {
      json faults_json = json::array();
      for (const Fault& f : faults->List()) faults_json.push_back(Describe(f));
      size_t tokens;
      {
        std::lock_guard lock(token_mu);
        tokens = access_tokens.size();
      }
      SendJson(res, 200,
               {{"heaters", fleet.State()},
                {"faults", std::move(faults_json)},
                {"access_tokens", tokens},
                {"time_scale", options.time_scale}});
    });
  }

  // One exchange at the proxy: the hub token must be the bearer token, the
  // body a JSON object whose `key` passes `accept`, with a partner code.
  template <typename Accept>
  void Proxy(const httplib::Request& req, httplib::Response& res, const std::string& key,
             Accept accept) {
    if (Injected(FaultTarget::kProxy, "", res)) return;
    if (BearerToken(req) != options.hub_token) {
      Note("(not the hub token)");
      return SendError(res, 401, "unauthorized", "the bearer token is not the hub token");
    }
    json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    // The order matters: body[key] would throw on a value that is neither an object nor null. A
    // body that does not parse gives a discarded value, which is no object either and ends here
    // with 400.
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
      return SendError(res, 400, "invalid_request", "the body needs the text member " + key);
    }
    if (!body.contains("partnerCode") || !body["partnerCode"].is_string() ||
        body["partnerCode"].get<std::string>().empty()) {
      return SendError(res, 400, "invalid_request", "the body needs a partnerCode");
    }
    Note(fmt::format("partner \"{}\"", body["partnerCode"].get<std::string>()));
    if (!accept(body[key].get<std::string>())) {
      Note(fmt::format("(unknown {})", key));
      return SendError(res, 400, "invalid_grant", "unknown " + key);
    }
    std::string tokens = IssueTokens();
    // Parsed again only to put the new access token in the log line of the request that obtained
    // it.
    Note(fmt::format("issued \"{}\"", json::parse(tokens)["access_token"].get<std::string>()));
    res.set_content(tokens, "application/json");
  }

  Status AddFault(const Fault& fault) {
    if (!fault.device.empty() && !fleet.Has(fault.device)) {
      return Fail(Errorf("unknown device {}", fault.device));
    }
    // A disconnect is a state of the heater and not an answer to a request, so it goes to the
    // fleet and does not show up in the fault list. An empty device disconnects every heater.
    if (fault.mode == FaultMode::kDisconnect) {
      fleet.SetConnected(fault.device, false);
    } else {
      faults->Add(fault);
    }
    options.log("controls: fault in force: " + Describe(fault));
    return Ok();
  }

  Status MakeServer() {
    auto certs = MakeCertificates();
    if (!certs) return Fail(certs.error());
    certificates = std::move(*certs);
    // The BIO reads from the string's own memory without copying, so certificates must keep the
    // PEM text until the reads below are done.
    BIO* cert_bio = BIO_new_mem_buf(certificates.server_cert_pem.data(),
                                    static_cast<int>(certificates.server_cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(certificates.server_key_pem.data(),
                                   static_cast<int>(certificates.server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    // If either part did not parse, server stays null and the check below reports it. The two free
    // calls accept null.
    if (cert != nullptr && key != nullptr) server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's context holds its own references.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server || !server->is_valid()) return Fail("https: cannot use the server certificate");
    // Clients may resume their sessions, by ticket or from the server's
    // cache, as a real cloud front end lets them. These are OpenSSL's
    // defaults, set here so that they hold whatever the server library sets.
    SSL_CTX* ctx = server->ssl_context();
    static constexpr unsigned char kSessionContext[] = "kelvo-simulator";
    // The length leaves out the closing zero: 15 bytes, within OpenSSL's limit of 32.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    return Ok();
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Also covers a Start that failed or never ran, since Stop skips what is not there. A thread still
// joinable at destruction would end the process.
Simulator::~Simulator() { Stop(); }

// Failures after the listener thread has started call Stop before they return, so no thread is
// left running.
Status Simulator::Start() {
  Impl& d = *impl_;
  if (auto made = d.MakeServer(); !made) return made;
  if (!d.options.ca_out.empty()) {
    // Written before the port opens, so a client that waits for the port finds the CA file in
    // place.
    if (auto written = WriteFileAtomically(d.options.ca_out, d.certificates.ca_pem); !written) {
      return Fail("cannot write the CA file", written.error());
    }
  }
  d.Routes();
  const std::string& host = d.options.bind_address;
  if (d.options.http_port == 0) {
    d.port = d.server->bind_to_any_port(host);
  } else if (d.server->bind_to_port(host, d.options.http_port)) {
    d.port = d.options.http_port;
  }
  // bind_to_any_port returns -1 on failure, and a failed bind_to_port leaves the initial -1, so
  // one test covers both.
  if (d.port <= 0) {
    return Fail(Errorf("https: cannot listen on {}:{}", host, d.options.http_port));
  }
  // The thread uses Impl and its server, so Stop must join it before either is destroyed.
  d.listener = std::thread([&d] { d.server->listen_after_bind(); });
  // cpp-httplib 0.11 has no readiness signal; a stop() before the accept
  // loop has begun would be lost, so wait for it.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!d.server->is_running()) {
    if (Clock::now() > deadline) {
      Stop();
      return Fail("https: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  d.options.log(fmt::format("https: listening on {}", BaseUrl()));

  if (!d.options.broker_uri.empty()) {
    // The bridge gets the same Faults object as the routes, so faults added over HTTPS reach it as
    // well.
    d.bridge = std::make_unique<CloudBridge>(d.options.broker_uri, d.options.hub_token, d.faults,
                                             d.options.log);
    if (auto started = d.bridge->Start(); !started) {
      Stop();
      return started;
    }
  }
  // The port is already open, so a request that arrives before this loop ends may still be
  // answered without these faults.
  for (const Fault& fault : d.options.faults) {
    if (auto added = AddFault(fault); !added) {
      Stop();
      return added;
    }
  }
  return Ok();
}

// A second call finds no bridge and no joinable listener and so does nothing more, which lets main
// call it ahead of the destructor.
void Simulator::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.hang_mu);
    // Comes first because joining the listener waits for the workers, and a held request would
    // keep its worker for up to hang_for.
    d.stopping = true;
  }
  d.hang_cv.notify_all();
  if (d.bridge) {
    d.bridge->Stop();
    d.bridge.reset();
  }
  if (d.listener.joinable()) {
    d.server->stop();
    d.listener.join();
  }
}

int Simulator::Port() const { return impl_->port; }

std::string Simulator::BaseUrl() const {
  std::string host = impl_->options.bind_address;
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port 8443
  // becomes [::1]:8443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("https://{}:{}", host, impl_->port);
}

// Empty until Start has made the certificates; the reference lasts no longer than the Simulator.
const std::string& Simulator::CaPem() const { return impl_->certificates.ca_pem; }

std::string Simulator::IssueTokens() { return impl_->IssueTokens(); }

Status Simulator::AddFault(const Fault& fault) { return impl_->AddFault(fault); }

Fleet& Simulator::Heaters() { return impl_->fleet; }

}  // namespace kelvo::simulator
