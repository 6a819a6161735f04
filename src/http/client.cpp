#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include "http/url.h"

namespace kelvo::http {
namespace {

constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// "POST" -> "Post", as the request is named in error texts.
std::string TitleCase(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = Lower(out[i]);
  return out;
}

// The text in double quotes; bytes outside printable ASCII as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x7f || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// RFC 9110 token characters, for methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A header value may not end the header line early.
bool IsHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return EqualFold(h.first, name); });
}

std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = Lower(reason[0]);
  return reason;
}

// The certificates of a PEM file, or why they cannot be used.
Result<std::string> ReadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("http: cannot read CA file {}: {}", path, Reason(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Errorf("http: cannot read CA file {}", path));
  std::string pem = text.str();
  if (pem.find(kPemCertificate) == std::string::npos) {
    return Fail(Errorf("http: CA file {} holds no PEM certificate", path));
  }
  return pem;
}

struct EnvironmentSettings {
  std::string ca_pem;  // the certificates of KELVO_CA_FILE
  std::optional<Error> ca_error;
  std::string no_proxy;  // what CURLOPT_NOPROXY gets
};

// Read once per process.
const EnvironmentSettings& Environment() {
  static const EnvironmentSettings settings = [] {
    EnvironmentSettings s;
    const char* ca_file = std::getenv("KELVO_CA_FILE");
    if (ca_file != nullptr && *ca_file != '\0') {
      Result<std::string> pem = ReadCaFile(ca_file);
      if (pem) {
        s.ca_pem = std::move(*pem);
      } else {
        s.ca_error = pem.error();
      }
    }
    // Setting CURLOPT_NOPROXY replaces the environment's list, so carry it
    // over. Loopback addresses never go through a proxy.
    const char* no_proxy = std::getenv("no_proxy");
    if (no_proxy == nullptr || *no_proxy == '\0') no_proxy = std::getenv("NO_PROXY");
    if (no_proxy != nullptr && *no_proxy != '\0') s.no_proxy = std::string(no_proxy) + ",";
    s.no_proxy += "localhost,127.0.0.1,::1";
    return s;
  }();
  return settings;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Transfer {
  Response* response;
  size_t max_body_size;
  bool body_too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response->body.size() + n > t->max_body_size) {
    t->body_too_large = true;
    return 0;  // makes libcurl end the transfer with an error
  }
  t->response->body.append(data, n);
  return n;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers do not count.
    t->response->headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                    std::string(Trim(line.substr(colon + 1))));
  return n;
}

long TimeoutMillis(Duration timeout) {
  if (timeout <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<long>(std::min<int64_t>(ms, std::numeric_limits<long>::max()));
}

}  // namespace

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  const EnvironmentSettings& env = Environment();
  if (env.ca_error) {
    ca_error_ = env.ca_error;
    return;
  }
  std::string pem;
  if (!options_.ca_file.empty()) {
    Result<std::string> own = ReadCaFile(options_.ca_file);
    if (!own) {
      ca_error_ = own.error();
      return;
    }
    pem = std::move(*own);
  }
  if (!env.ca_pem.empty()) {
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += env.ca_pem;
  }
  if (pem.empty()) return;
  // Certificates given in memory take the place of libcurl's CA bundle file
  // but not of its CA directory. Where libcurl has no directory, the bundle
  // goes into the list too, so the extra CAs add to the system's trust
  // instead of replacing it.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->capath == nullptr && info->cainfo != nullptr) {
    Result<std::string> system = ReadCaFile(info->cainfo);
    if (system) pem = *system + "\n" + pem;
  }
  extra_ca_pem_ = std::move(pem);
}

Result<Response> Client::Do(const Request& request) const {
  const std::string op = TitleCase(request.method) + " " + Quote(RedactUrl(request.url));
  auto fail = [&](Error cause) { return Fail(op, std::move(cause)); };

  if (ca_error_) return fail(*ca_error_);
  if (!IsToken(request.method)) {
    return fail(Errorf("http: invalid method {}", Quote(request.method)));
  }
  Result<Url> url = ParseUrl(request.url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(Errorf("http: unsupported protocol scheme {}", Quote(url->scheme)));
  }

  HeaderList list;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return fail(Errorf("http: invalid header field name {}", Quote(name)));
    if (!IsHeaderValue(value)) {
      return fail(Errorf("http: invalid header field value for {}", Quote(name)));
    }
    // "Name:" alone would remove the header; "Name;" sends it empty.
    if (!list.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(Error("http: out of memory"));
    }
  }
  // libcurl adds a form content type to bodies and may wait for
  // "100 Continue" before sending one; neither is wanted unless asked for.
  if (!HasHeader(request.headers, "Content-Type") && !list.Append("Content-Type:")) {
    return fail(Error("http: out of memory"));
  }
  if (!HasHeader(request.headers, "Expect") && !list.Append("Expect:")) {
    return fail(Error("http: out of memory"));
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail(Error("http: cannot make a libcurl handle"));
  CURL* h = handle.get();

  Response response;
  Transfer transfer{&response, options_.max_body_size};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string url_text = url->String();

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMillis(options_.timeout));
  curl_easy_setopt(h, CURLOPT_NOPROXY, Environment().no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kelvo");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.Get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (!extra_ca_pem_.empty()) {
    curl_blob blob{const_cast<char*>(extra_ca_pem_.data()), extra_ca_pem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  const std::string& method = request.method;
  bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (transfer.body_too_large) {
    return fail(Errorf("http: response body is larger than {} bytes", options_.max_body_size));
  }
  if (code != CURLE_OK) {
    return fail(Error(error_buffer[0] != '\0' ? std::string(error_buffer)
                                              : std::string(curl_easy_strerror(code))));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kelvo::http
