/*
 * Runs TLS over a connected socket with OpenSSL, bounding each wait by the stream's deadline.
 * TlsContext builds one SSL_CTX with the trusted CAs, and TlsStream::Open makes a connection from
 * it and completes the handshake before handing it out. OpenSSL reaches the socket through a
 * custom BIO that records errors and end of stream in the stream's bio_state_, where LastReason
 * finds them. The flag established_ tells whether a close_notify may still be sent; a failure or
 * timeout clears it. OpenSSL's error queue belongs to the thread, so it is cleared before calls
 * whose result SSL_get_error judges.
 */
#include "http/tls.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/quote.h"
#include "http/text.h"

namespace kelvo::http::detail {
namespace {

// The reason of the newest error in this thread's OpenSSL error queue.
std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  // The queue is empty. Peeking leaves an error in place for others to read.
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", e);
}

SocketBioState& StateOf(BIO* bio) { return *static_cast<SocketBioState*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int size) {
  SocketBioState& state = StateOf(bio);
  // SSL_get_error tells "wait and retry" from a failure by these flags, so one left from an
  // earlier call would hide a real error.
  BIO_clear_retry_flags(bio);
  while (true) {
    // Without MSG_NOSIGNAL, writing to a connection that the peer has closed would raise SIGPIPE,
    // which ends the process by default; now it is the error EPIPE.
    ssize_t n = send(state.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      // Kept at once, as later calls may overwrite errno before LastReason turns it into text.
      state.error = errno;
    }
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  SocketBioState& state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  while (true) {
    ssize_t n = recv(state.fd, data, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      state.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      state.error = errno;
    }
    return -1;
  }
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return StateOf(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

// A BIO like OpenSSL's socket BIO, but its writes use send(MSG_NOSIGNAL).
const BIO_METHOD* SocketBioMethod() {
  struct MethodDeleter {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
  };
  // Built on first use, by one thread only, and shared by all streams.
  static const std::unique_ptr<BIO_METHOD, MethodDeleter> method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
    }
    return std::unique_ptr<BIO_METHOD, MethodDeleter>(m);
  }();
  return method.get();
}

std::string EnvironmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as not set.
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Whether `dir` holds certificates under hashed names ("5ad8a5d6.0"), as a
// hash directory lookup needs them.
bool HasHashedNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    // Eight hex digits, a dot and at least one digit make 10 characters. The check comes first so
    // that the indexes below stay within the name.
    if (name.size() < 10 || name[8] != '.') continue;
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, is_hex) &&
        std::all_of(name.begin() + 9, name.end(), is_digit)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

void AddSystemCas(X509_STORE* store) {
  std::string dirs = EnvironmentOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  X509_LOOKUP* lookup = nullptr;
  // An npos from find becomes the size, so the last directory needs no colon after it: "/a:/b"
  // gives "/a", then "/b", and then start is 6, past the size of 5.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    // A directory without hashed names would never yield a certificate, and counting it would keep
    // the CA file below from being loaded.
    if (dir.empty() || !HasHashedNames(dir)) continue;
    if (lookup == nullptr) lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  }
  if (lookup != nullptr) return;
  std::string file = EnvironmentOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  // Without a trust store, only the extra CAs are trusted.
  X509_STORE_load_locations(store, file.c_str(), nullptr);
}

// Adds each certificate of the PEM text to the store. The parser returns null both at the end of
// the text and at a damaged block, so the error it leaves decides: "no start line" after at least
// one certificate is the normal end. An empty file fails, as does one with a damaged block after
// good ones.
Status AddPemCas(X509_STORE* store, const ExtraCa& ca) {
  struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  // The BIO reads ca.pem in place without copying it, so the text must stay unchanged until the
  // loop ends.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(ca.pem.data(), static_cast<int>(ca.pem.size())));
  if (!bio) return Fail(Errorf("http: cannot read CA file {}: {}", ca.path, OpenSslReason()));
  int count = 0;
  while (true) {
    ERR_clear_error();
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so this one is released.
    X509_free(cert);
    ++count;
  }
  unsigned long e = ERR_peek_last_error();
  bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  if (count == 0 || !at_end) {
    return Fail(
        Errorf("http: CA file {} holds an unreadable certificate: {}", ca.path, OpenSslReason()));
  }
  return Ok();
}

}  // namespace

Result<SSL_CTX*> TlsContext::Get() {
  // The first call decides for good: a failure is kept in error_ and given to each later caller
  // without a new attempt. Callers that arrive meanwhile wait for it.
  std::call_once(once_, [this] {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
      error_ = Errorf("http: cannot set up TLS: {}", OpenSslReason());
      return;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    // Sessions are not cached in the context; a caller takes one with ResumableSession and passes
    // it to Open.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    // A trusted CA certificate is a trust anchor even when it is not
    // self-signed (an intermediate given as an extra CA).
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    AddSystemCas(store);
    for (const ExtraCa& ca : extra_cas_) {
      if (Status added = AddPemCas(store, ca); !added) {
        error_ = added.error();
        break;
      }
    }
    ERR_clear_error();
    // Set only without an error, so a context that lacks one of the extra CAs is never handed out.
    if (!error_) ctx_ = std::move(ctx);
  });
  if (error_) return Fail(*error_);
  return ctx_.get();
}

TlsStream::TlsStream(SSL* ssl, int fd, const Deadline& deadline)
    : Stream(deadline), ssl_(ssl), bio_state_{.fd = fd} {}

// The SSL is freed here, while bio_state_, to which its BIO points, still exists.
TlsStream::~TlsStream() {
  // One attempt at close_notify, without waiting for the peer's.
  if (established_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
}

Result<std::unique_ptr<TlsStream>> TlsStream::Open(SSL_CTX* ctx, int fd, const std::string& host,
                                                   const Deadline& deadline, SSL_SESSION* resume) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Fail(Errorf("http: cannot set up TLS: {}", OpenSslReason()));
  // From here on the stream owns ssl, so the early returns below free it.
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, fd, deadline));
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) return Fail(Errorf("http: cannot set up TLS: {}", OpenSslReason()));
  // The state lives in the heap object, so its address stays valid when the unique_ptr is moved to
  // the caller.
  BIO_set_data(bio, &stream->bio_state_);
  BIO_set_init(bio, 1);
  // One BIO serves both directions, and the SSL takes over its single reference.
  SSL_set_bio(ssl, bio, bio);

  const std::string name(Unbracket(host));
  bool named;
  // An address is checked against the certificate's IP entries and not sent as the server name,
  // which may hold only DNS names.
  if (IsIpLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named =
        SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!named) return Fail(Errorf("http: cannot set up TLS for host {}", Quote(host)));
  // A session that cannot be set is not offered: the handshake is a full
  // one.
  if (resume != nullptr) SSL_set_session(ssl, resume);

  if (Status s = stream->Handshake(); !s) return Fail(s.error());
  return stream;
}

Status TlsStream::Handshake() {
  while (true) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) {
      established_ = true;
      return Ok();
    }
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (Status s = WaitFor(error, 0); !s) return s;
      continue;
    }
    // Asked first, because a rejected certificate explains more than the general handshake error
    // it causes.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return Fail(Errorf("SSL certificate problem: {}", X509_verify_cert_error_string(verify)));
    }
    return Fail(Errorf("TLS handshake failed: {}", LastReason()));
  }
}

Result<size_t> TlsStream::Read(char* data, size_t size) {
  // While data keeps coming, SSL_read_ex never has to wait, and WaitFor would not notice that the
  // time is up.
  if (deadline().Passed()) {
    established_ = false;
    return Fail(deadline().TimedOut(received_));
  }
  while (true) {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, data, size, &n);
    if (rc == 1) {
      received_ += n;
      return n;
    }
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (Status s = WaitFor(error, received_); !s) return Fail(s.error());
      continue;
    }
    established_ = false;
    // Closed without close_notify.
    if (bio_state_.eof && bio_state_.error == 0) return 0;
    return Fail(Errorf("http: cannot read the response: {}", LastReason()));
  }
}

Status TlsStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (deadline().Passed()) {
      established_ = false;
      return Fail(deadline().TimedOut(received_));
    }
    ERR_clear_error();
    size_t n = 0;
    // After a wait, OpenSSL wants the same write repeated. data has not moved since, so the
    // pointer and length are the same. The size cap lets the deadline be checked between pieces of
    // a long request.
    int rc = SSL_write_ex(ssl_, data.data(), std::min(data.size(), kMaxWriteSize), &n);
    if (rc == 1) {
      data.remove_prefix(n);
      continue;
    }
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (Status s = WaitFor(error, received_); !s) return s;
      continue;
    }
    established_ = false;
    return Fail(Errorf("http: cannot send the request: {}", LastReason()));
  }
  return Ok();
}

Status TlsStream::WaitFor(int ssl_error, size_t received) {
  // The direction comes from OpenSSL and not from the caller, as a read may first have to send and
  // a write to receive.
  short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  Result<bool> ready = WaitReady(bio_state_.fd, events, deadline());
  if (ready && *ready) return Ok();
  established_ = false;
  if (!ready) return Fail(ready.error());
  return Fail(deadline().TimedOut(received));
}

bool TlsStream::Resumed() const { return SSL_session_reused(ssl_) == 1; }

Session TlsStream::ResumableSession() const {
  Session session(SSL_get1_session(ssl_));
  // In TLS 1.3 tickets arrive after the handshake, so a session asked for before anything was read
  // may not be resumable yet; the result is then empty.
  if (session && SSL_SESSION_is_resumable(session.get()) != 1) session.reset();
  return session;
}

// Tells whether an unused connection can take another request. A socket with something to read is
// not yet a reason to refuse, as it may be a session ticket. One byte is therefore read through
// OpenSSL: WANT_READ means that there was no application data, and the socket is looked at again.
bool TlsStream::QuietIdle() {
  if (!established_ || SSL_pending(ssl_) > 0) return false;
  while (!detail::QuietIdle(bio_state_.fd)) {
    ERR_clear_error();
    char byte;
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, &byte, 1, &n);
    if (rc == 1) return false;
    int error = SSL_get_error(ssl_, rc);
    if (error != SSL_ERROR_WANT_READ) {
      // After the peer's close_notify, ours may still go out.
      established_ = error == SSL_ERROR_ZERO_RETURN;
      return false;
    }
    // Records without application data: the socket is read empty now.
  }
  return true;
}

std::string TlsStream::LastReason() const {
  // The socket's own error is the most exact, then its end; OpenSSL's reason is used when the
  // socket reported neither.
  if (bio_state_.error != 0) return Reason(bio_state_.error);
  if (bio_state_.eof) return "connection closed by the peer";
  return OpenSslReason();
}

}  // namespace kelvo::http::detail
