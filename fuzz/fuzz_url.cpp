// The URL reader. The first input byte chooses:
//  - even: the rest is a URL; what parses prints (String) as a URL that
//    parses to the same parts and prints the same.
//  - odd: the rest holds a scheme, a user name and the text after the
//    authority's user information, separated by NULs; they are put together
//    as scheme://user:<password>@rest. Such a URL is refused, and neither the
//    error nor RedactUrl's text shows the password.

#include <string>

#include "fuzz_check.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::fuzz::Free;
  using kelvo::fuzz::kPassword;
  using kelvo::http::ParseUrl;
  using kelvo::http::Url;
  std::string_view rest = kelvo::fuzz::AsText(data, size);
  const uint8_t mode = kelvo::fuzz::TakeByte(rest);

  if (mode % 2 == 0) {
    const std::string text(rest);
    kelvo::Result<Url> url = ParseUrl(text);
    if (!url) {
      FUZZ_CHECK(url.error().Text().starts_with("url: cannot parse "), "error", url.error().Text());
      return 0;
    }
    const std::string printed = url->String();
    kelvo::Result<Url> again = ParseUrl(printed);
    FUZZ_CHECK(again.has_value(), "text", text, "printed", printed, "error",
               again ? std::string() : again.error().Text());
    FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host &&
                   again->port == url->port && again->path == url->path &&
                   again->query == url->query && again->String() == printed,
               "text", text, "printed", printed);
    FUZZ_CHECK(!url->host.empty() && url->host.find('@') == std::string::npos, "text", text);
    return 0;
  }

  const std::string_view scheme = kelvo::fuzz::TakeField(rest);
  const std::string_view user = kelvo::fuzz::TakeField(rest);
  // The user information ends the authority's text only when the scheme and
  // user hold nothing that would end the authority or start another.
  if (!Free(scheme, "/?#@") || !Free(user, "/?#@:") || !Free(rest, "")) return 0;
  const std::string text = std::string(scheme) + "://" + std::string(user) + ":" +
                           std::string(kPassword) + "@" + std::string(rest);
  kelvo::Result<Url> url = ParseUrl(text);
  FUZZ_CHECK(!url.has_value(), "text", text, "parsed", url ? url->String() : std::string());
  const std::string error = url.error().Text();
  FUZZ_CHECK(error.find(kPassword) == std::string::npos, "text", text, "error", error);
  const std::string redacted = kelvo::http::RedactUrl(text);
  FUZZ_CHECK(redacted.find(kPassword) == std::string::npos, "text", text, "redacted", redacted);
  return 0;
}
