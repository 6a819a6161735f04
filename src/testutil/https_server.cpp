/*
 * Makes test certificates with the openssl tool and runs a TLS server that counts its handshakes
 * and can stop without waiting for idle clients. OpenSSL calls OnTlsEvent() as a connection
 * changes state; the first call attaches an Accepted to the SSL and puts its socket into
 * open_fds_, and OnSslFree() undoes both. Stop() shuts down the sockets in that set before it
 * joins the thread. These steps run on different threads, so mu_ guards the set and stopping_.
 * RequestLog stands apart, with a mutex of its own.
 */
#include "testutil/https_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "testutil/temp_dir.h"

// POSIX leaves this declaration to the program. It hands the test's environment on to openssl.
extern char** environ;

namespace kelvo::testutil {
namespace {

constexpr std::chrono::seconds kServerStartTimeout{10};

// Extensions of the two kinds of certificates; the subjects come from -subj.
constexpr std::string_view kOpensslConfig = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost,DNS:tunnel.kelvo.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
)";

// Runs openssl with `args`, its output going to `log`; throws when it fails.
void RunOpenssl(const TempDir& dir, std::vector<std::string> args) {
  // Inserted before argv is built, since an insertion can move the strings that argv points to.
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = dir.File("openssl.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out the actions in the order they were added: stderr has to be duplicated
  // after stdout leads to the log. With /dev/null as stdin, openssl cannot wait for input.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns the error number itself and need not set errno.
  if (rc != 0) throw std::runtime_error(fmt::format("cannot run openssl: error {}", rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for openssl");
  }
  // An end by a signal counts as a failure too, as WIFEXITED is false then.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(
        fmt::format("{} failed (status {}): {}", command, status, dir.ReadFile("openssl.log")));
  }
}

// Makes a self-signed certificate: the name "ca" gives ca.key and ca.pem. With -nodes the key is
// stored unencrypted, so no passphrase is asked for.
void MakeCa(const TempDir& dir, const std::string& name, const std::string& subject) {
  RunOpenssl(dir, {"req", "-x509", "-config", dir.File("openssl.cnf"), "-extensions", "ca",
                   "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   dir.File(name + ".key"), "-out", dir.File(name + ".pem"), "-days", "2", "-subj",
                   subject});
}

// Owns the directory that the paths in `certificates` lead into, so the two have to live equally
// long.
struct CertificateFiles {
  TempDir dir;
  TestCertificates certificates;

  CertificateFiles() {
    dir.WriteFile("openssl.cnf", kOpensslConfig);
    MakeCa(dir, "ca", "/CN=kelvo test CA");
    MakeCa(dir, "other-ca", "/CN=kelvo untrusted test CA");
    RunOpenssl(dir, {"req", "-new", "-config", dir.File("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.File("server.key"),
                     "-out", dir.File("server.csr"), "-subj", "/CN=127.0.0.1"});
    // Signs the request made just before with the first CA's key, so both must exist by now. The
    // extensions are given again through -extfile because "x509 -req" does not take them from the
    // request by default.
    RunOpenssl(dir,
               {"x509", "-req", "-in", dir.File("server.csr"), "-CA", dir.File("ca.pem"), "-CAkey",
                dir.File("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                dir.File("openssl.cnf"), "-extensions", "server", "-out", dir.File("server.pem")});
    certificates = {dir.File("ca.pem"), dir.File("server.pem"), dir.File("server.key"),
                    dir.File("other-ca.pem")};
  }
};

// Where the server's SSL_CTX keeps its HttpsServer, and where an SSL keeps
// its HttpsServer::Accepted.
int ServerIndex() {
  // A static local reserves the index once per process, even when several threads come here first.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int AcceptedIndex(CRYPTO_EX_free* on_free) {
  // The index is registered on the first call, so the on_free of later calls has no effect;
  // callers must pass the same function.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_free);
  return index;
}

}  // namespace

void HttpsServer::OnTlsEvent(const SSL* ssl, int, int) {
  SSL* mutable_ssl = const_cast<SSL*>(ssl);
  const int index = AcceptedIndex(&HttpsServer::OnSslFree);
  auto* accepted = static_cast<Accepted*>(SSL_get_ex_data(mutable_ssl, index));
  if (accepted == nullptr) {
    auto* server =
        static_cast<HttpsServer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerIndex()));
    if (server == nullptr) return;
    accepted = new Accepted{.server = server, .fd = SSL_get_fd(ssl)};
    SSL_set_ex_data(mutable_ssl, index, accepted);
    std::lock_guard lock(server->mu_);
    server->open_fds_.insert(accepted->fd);
    // Stop() may have gone through open_fds_ before this socket was added. Since both sides hold
    // mu_, a connection is shut down either there or here.
    if (server->stopping_) shutdown(accepted->fd, SHUT_RDWR);
  }
  // TLS 1.3 may report more than one end of handshake per connection (after
  // session tickets): count each connection once.
  if (SSL_is_init_finished(ssl) != 1 || accepted->counted) return;
  accepted->counted = true;
  HttpsServer& server = *accepted->server;
  // Picks one of the two counters and raises it. They are atomic, because connections on several
  // threads count here while the test reads.
  ++(SSL_session_reused(ssl) == 1 ? server.resumed_handshakes_ : server.full_handshakes_);
}

void HttpsServer::OnSslFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* accepted = static_cast<Accepted*>(ptr);
  // OpenSSL calls this for SSL objects without an Accepted too, such as those of a client in the
  // same process.
  if (accepted == nullptr) return;
  {
    std::lock_guard lock(accepted->server->mu_);
    accepted->server->open_fds_.erase(accepted->fd);
  }
  delete accepted;
}

// The files are made on the first call. If that throws, the static stays uninitialised and the
// next call tries again.
const TestCertificates& Certificates() {
  static const CertificateFiles files;
  return files.certificates;
}

HttpsServer::HttpsServer()
    : server_(std::make_unique<httplib::SSLServer>(Certificates().server_cert_file.c_str(),
                                                   Certificates().server_key_file.c_str())) {
  // As servers in front of APIs do: an answer's head and body, written one
  // after the other, would otherwise wait for the client's delayed ACK (40
  // ms) on a kept connection.
  server_->set_tcp_nodelay(true);
  // The context is null when the server could not be set up; Start() then reports it through
  // is_valid().
  if (SSL_CTX* ctx = server_->ssl_context(); ctx != nullptr) {
    SSL_CTX_set_ex_data(ctx, ServerIndex(), this);
    SSL_CTX_set_info_callback(ctx, &HttpsServer::OnTlsEvent);
  }
}

HttpsServer::~HttpsServer() { Stop(); }

::testing::AssertionResult HttpsServer::Start() {
  if (thread_.joinable()) return ::testing::AssertionFailure() << "the server runs already";
  if (!server_->is_valid()) {
    return ::testing::AssertionFailure() << "the server cannot use the test certificates";
  }
  // Bound before the thread starts, so port_ is known when Start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return ::testing::AssertionFailure() << "cannot bind a loopback port";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // cpp-httplib 0.11 offers no readiness signal; stop() before the accept
  // loop has begun would be lost, so wait for it.
  auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "the server did not start in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

void HttpsServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  {
    // A thread that waits for the next request on a kept connection sees
    // its end at once.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // shutdown() wakes a thread blocked on the socket but leaves the descriptor open, for
    // cpp-httplib to close.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined after mu_ is released: connections that end now need it in OnSslFree(), and holding it
  // here would deadlock.
  thread_.join();
}

std::string HttpsServer::BaseUrl() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::string SeenRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

void RequestLog::Serve(httplib::Server& server, const std::string& path) {
  // The routes get copies of this lambda, but all point to the same log, which must outlive the
  // server's handlers.
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a client that has its answer will find its request
      // in Requests().
      seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
    }
    res.set_header("X-Answer", "recorded");
    res.set_content("ok:" + req.method, "text/plain");
  };
  server.Get(path, record);
  server.Post(path, record);
  server.Patch(path, record);
  server.Put(path, record);
  server.Delete(path, record);
}

std::vector<SeenRequest> RequestLog::Requests() const {
  // Returns a copy made under the lock, so a test can read it while further requests arrive.
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace kelvo::testutil
