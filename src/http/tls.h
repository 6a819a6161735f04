#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/net.h"

// TLS for the HTTP client, over OpenSSL.
namespace kelvo::http::detail {

// CA certificates trusted in addition to the system's.
struct ExtraCa {
  std::string path;  // where they came from, for error texts
  std::string pem;
};

// The TLS settings that a client's connections share. The SSL_CTX is made
// on the first call of Get(), so that a client that makes no https request
// never sets up OpenSSL: TLS 1.2 at least, the peer's certificate always
// verified, trust in the system's CAs and the extra ones.
//
// The system's CAs come from the hashed certificate directory
// (SSL_CERT_DIR, else OpenSSL's default directory) when there is one with
// hashed names in it: certificates are read from it as a verification
// needs them, which keeps a bundle of some 150 certificates out of memory.
// Without such a directory, the bundle file (SSL_CERT_FILE, else OpenSSL's
// default file) is loaded.
class TlsContext {
 public:
  explicit TlsContext(std::vector<ExtraCa> extra_cas) : extra_cas_(std::move(extra_cas)) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Safe to call from several threads at once; the outcome of the first
  // call holds for every later one.
  Result<SSL_CTX*> Get();

 private:
  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  const std::vector<ExtraCa> extra_cas_;
  std::once_flag once_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::optional<Error> error_;
};

// The state of the socket BIO that carries a TLS stream's records.
struct SocketBioState {
  int fd = -1;
  bool eof = false;  // the peer closed the connection
  int error = 0;     // errno of the last failed send or recv
};

struct SessionDeleter {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
// A TLS session that a later handshake with the same server may resume.
using Session = std::unique_ptr<SSL_SESSION, SessionDeleter>;

// A TLS connection over a connected non-blocking socket, which it does not
// own. Records go out through send(MSG_NOSIGNAL), so a peer that goes away
// cannot raise SIGPIPE.
class TlsStream : public Stream {
 public:
  // Makes the handshake with the server `host` (a name, an IPv4 address or
  // a bracketed IPv6 address), whose certificate must be valid for it. A
  // name is also sent as SNI. A certificate that does not verify gives
  // "SSL certificate problem: <OpenSSL's reason>". With `resume`, a session
  // made earlier with a handshake for the same `host` (that verified the
  // certificate for it), the server may agree to an abbreviated handshake;
  // else the handshake is a full one.
  static Result<std::unique_ptr<TlsStream>> Open(SSL_CTX* ctx, int fd, const std::string& host,
                                                 const Deadline& deadline,
                                                 SSL_SESSION* resume = nullptr);
  ~TlsStream() override;

  // A peer that closes the connection without close_notify ends the stream
  // like one that sends it: whether the answer is complete then is the
  // parser's to tell (only a body that runs until the close is).
  Result<size_t> Read(char* data, size_t size) override;
  Status Write(std::string_view data) override;

  // The handshake resumed an earlier session.
  bool Resumed() const;
  // The session to offer to the next handshake with this server, if it can
  // be resumed. TLS 1.3 servers send theirs after the handshake, so ask
  // after reading an answer.
  Session ResumableSession() const;
  // For an idle connection: takes in what the server sent without being
  // asked (a late session ticket) without waiting; false when that was
  // application data, the end of the connection or an error, or when the
  // stream has failed before.
  bool QuietIdle();

 private:
  TlsStream(SSL* ssl, int fd, const Deadline& deadline);
  Status Handshake();
  // Waits for what OpenSSL asked for; `received` goes into a time-out
  // error.
  Status WaitFor(int ssl_error, size_t received);
  std::string LastReason() const;

  SSL* ssl_;
  SocketBioState bio_state_;
  // The handshake is done and nothing has failed since: close_notify may
  // be sent.
  bool established_ = false;
};

}  // namespace kelvo::http::detail
