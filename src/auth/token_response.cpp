/*
 * Turns token JSON into an OAuth2TokenResponse and back, and works out when a token expires. Text
 * is parsed first and then handed to the same decoder that takes ready-made JSON, so both ways in
 * report member errors alike.
 */
#include "auth/token_response.h"

#include <algorithm>

#include "storage/json_members.h"

namespace kelvo::auth {

TimePoint ExpiryAfter(TimePoint now, int64_t expires_in) {
  // Starting from int64_t keeps the product in 64 bits: 100 years of 365 days is 3,153,600,000
  // seconds, too much for a 32-bit int.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  return now + std::chrono::seconds(std::clamp(expires_in, -kCentury, kCentury));
}

Result<OAuth2TokenResponse> DecodeOAuth2TokenResponse(const nlohmann::json& j) {
  OAuth2TokenResponse tokens;
  storage::MemberReader r(j, "OAuth2TokenResponse");
  r.Read("access_token", tokens.access_token)
      .Read("token_type", tokens.token_type)
      .Read("expires_in", tokens.expires_in)
      .Read("refresh_token", tokens.refresh_token)
      .Read("scope", tokens.scope);
  // On a wrong type the partly filled record is dropped and the error alone returned.
  if (Status st = r.Finish(); !st) return Fail(st.error());
  return tokens;
}

Result<OAuth2TokenResponse> ParseOAuth2TokenResponse(std::string_view text) {
  nlohmann::json j;
  try {
    // The parser counts bytes from 1, so running out of input after "{" is reported at byte 2 of a
    // 1-byte text.
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Where the parser stopped, without quoting any of the input.
    if (e.byte > text.size()) return Fail("json: unexpected end of input");
    return Fail(Errorf("json: syntax error at byte {}", e.byte));
  } catch (const std::exception&) {
    // A number such as 1e999 lands here, since it overflows a double without being a syntax error.
    // The library's message would quote it.
    return Fail("json: cannot parse the input");
  }
  return DecodeOAuth2TokenResponse(j);
}

void WriteOAuth2TokenResponse(JsonWriter& w, const OAuth2TokenResponse& tokens) {
  w.BeginObject();
  w.Key("access_token").String(tokens.access_token);
  w.Key("token_type").String(tokens.token_type);
  w.Key("expires_in").Int(tokens.expires_in);
  w.Key("refresh_token").String(tokens.refresh_token);
  w.Key("scope").Json(tokens.scope);
  w.EndObject();
}

}  // namespace kelvo::auth
