/*
 * Builds a small certificate chain in memory with OpenSSL and turns it into PEM text, and replaces
 * files on disk in one step. MakeCertificates creates a self-signed CA first and then a server
 * certificate signed with the CA's key, both through NewCertificate, which adds its extensions one
 * at a time with AddExtension. ToPem serialises the results. The CA's private key is not part of
 * the result, so it is gone when the function returns and nothing more can be signed with it.
 */
#include "tools/simulator/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvo::simulator {
namespace {

constexpr long kValiditySeconds = 30L * 24 * 3600;

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// needs just one alias.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The reason OpenSSL gave for the last failure, after `what`.
Error OpensslError(std::string_view what) {
  // This takes the oldest entry of the thread's error queue. The rest is cleared, or a later
  // failure would be reported with a reason left over from this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("certificates: {}", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Errorf("certificates: {}: {}", what, text);
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpensslError("cannot make a key"));
  return key;
}

// Adds one extension written in OpenSSL's configuration syntax.
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The value strings are parsed without a configuration database. The context supplies what some
  // of them refer to: "hash" is computed from the subject's public key, and "keyid" is copied from
  // the issuer's subject key identifier.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(OpensslError(fmt::format("cannot make extension {}", value)));
  // X509_add_ext stores a copy, so `ext` is freed here whether or not the call worked. The -1
  // appends it.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(OpensslError("cannot add an extension"));
  return Ok();
}

struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `common_name`, signed by `issuer_key` as
// `issuer` (itself when `issuer` is null).
Result<CertPtr> NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                               EVP_PKEY* issuer_key, const std::vector<Extension>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) return Fail(OpensslError("cannot make a certificate"));
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random serial: certificates of two runs never look alike to a client
  // that caches them.
  BIGNUM* serial = BN_new();
  // At most 63 random bits keep the serial positive and within 8 bytes. The number is written
  // straight into the certificate's own serial field, so the BIGNUM is freed on both paths;
  // BN_free accepts null when BN_new failed.
  if (serial == nullptr || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(serial);
    return Fail(OpensslError("cannot set a serial number"));
  }
  BN_free(serial);
  // An hour into the past, so a clock slightly behind ours accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from notBefore, so the whole span is 30 days and one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  // This is the certificate's own name object, so the entry is added in place. It must be there
  // before the issuer name is set below, because a self-signed certificate copies its issuer from
  // this subject.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The key has to be set before the extensions, since the "hash" identifier is computed from it.
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(OpensslError("cannot set the key"));
  for (const Extension& e : extensions) {
    if (auto ok = AddExtension(cert.get(), signer, e.nid, e.value); !ok) return Fail(ok.error());
  }
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's size, and 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return Fail(OpensslError("cannot sign a certificate"));
  }
  return cert;
}

Result<std::string> ToPem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Fail(OpensslError("cannot write PEM"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` frees it.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Result<Certificates> MakeCertificates() {
  auto ca_key = NewKey();
  if (!ca_key) return Fail(ca_key.error());
  auto ca = NewCertificate(ca_key->get(), "kelvo simulator CA", nullptr, ca_key->get(),
                           {{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}});
  if (!ca) return Fail(ca.error());

  auto server_key = NewKey();
  if (!server_key) return Fail(server_key.error());
  // The CA has to be complete by now: its subject becomes the issuer name, and its key identifier
  // goes into the authority key identifier. Loopback addresses are listed as IP entries and
  // localhost as a DNS entry, because clients match an address against IP entries only.
  auto server = NewCertificate(server_key->get(), "127.0.0.1", ca->get(), ca_key->get(),
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid,issuer"}});
  if (!server) return Fail(server.error());

  Certificates out;
  auto ca_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  auto cert_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, server->get()); });
  // With no cipher and no callback the key is written in plain form and no passphrase is asked
  // for.
  auto key_pem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!ca_pem) return Fail(ca_pem.error());
  if (!cert_pem) return Fail(cert_pem.error());
  if (!key_pem) return Fail(key_pem.error());
  out.ca_pem = std::move(*ca_pem);
  out.server_cert_pem = std::move(*cert_pem);
  out.server_key_pem = std::move(*key_pem);
  return out;
}

Status WriteFileAtomically(const std::string& path, const std::string& content) {
  std::filesystem::path target(path);
  std::filesystem::path temp = target;
  // The suffix is appended to the full name, so "ca.pem" is written as "ca.pem.tmp" beside it.
  // Staying in one directory keeps the rename within one file system.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing before the check brings out write errors that would otherwise stay hidden in the
    // buffer. The block then closes the file before it is renamed.
    out.flush();
    if (!out) return Fail(Errorf("cannot write {}", temp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) return Fail(Errorf("cannot rename {} to {}: {}", temp.string(), path, ec.message()));
  return Ok();
}

}  // namespace kelvo::simulator
