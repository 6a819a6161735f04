#pragma once

#include <string>

#include "common/error.h"

namespace kelvo::simulator {

// A throwaway certificate authority and a server certificate that it signed,
// made in memory at start. The server certificate names 127.0.0.1, ::1 and
// localhost, so clients that verify host names accept it on loopback.
struct Certificates {
  std::string ca_pem;           // the CA's certificate, for the clients to trust
  std::string server_cert_pem;  // the server's certificate
  std::string server_key_pem;   // the server's private key (unencrypted)
};

// Makes a new CA (EC P-256, valid 30 days) and a server certificate. Errors
// carry OpenSSL's description.
Result<Certificates> MakeCertificates();

// Writes `content` to `path` through a temporary file in the same directory
// and a rename, so a reader never sees half a file.
Status WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace kelvo::simulator
