// The token answers of the partner proxy (and of the hub's user interface):
// a read fails only with the "json: " texts, which never quote a value (the
// tokens are secrets: one carrying the marker never shows in an error); what
// reads writes as JSON that reads to the same tokens, and the expiry it gives
// stays within a century of receipt whatever "expires_in" says.

#include <chrono>
#include <cmath>
#include <string>

#include "auth/token_response.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kSecret = "Pw0rdS3cr3t";

bool Finite(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (!Finite(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo::auth;
  const std::string body(kelvo::fuzz::AsText(data, size));
  kelvo::Result<OAuth2TokenResponse> tokens = ParseOAuth2TokenResponse(body);
  if (!tokens) {
    const std::string error = tokens.error().Text();
    FUZZ_CHECK(error.starts_with("json: "), "error", error);
    FUZZ_CHECK(error.find(kSecret) == std::string::npos, "body", body, "error", error);
    return 0;
  }

  const kelvo::TimePoint now{std::chrono::seconds(1'700'000'000)};
  const kelvo::TimePoint expiry = ExpiryAfter(now, tokens->expires_in);
  const auto century = std::chrono::hours(24 * 366 * 100);
  FUZZ_CHECK(expiry - now <= century && now - expiry <= century, "body", body);

  if (!Finite(tokens->scope)) return 0;
  kelvo::JsonWriter w;
  WriteOAuth2TokenResponse(w, *tokens);
  kelvo::Result<std::string> written = w.Finish();
  FUZZ_CHECK(written.has_value(), "body", body, "error",
             written ? std::string() : written.error().Text());
  kelvo::Result<OAuth2TokenResponse> again = ParseOAuth2TokenResponse(*written);
  FUZZ_CHECK(again.has_value(), "body", body, "written", *written);
  FUZZ_CHECK(again->access_token == tokens->access_token &&
                 again->token_type == tokens->token_type &&
                 again->expires_in == tokens->expires_in &&
                 again->refresh_token == tokens->refresh_token && again->scope == tokens->scope,
             "body", body, "written", *written);
  return 0;
}
