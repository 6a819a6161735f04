#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/timestamp.h"

namespace kelvo::auth {

// OAuth2 tokens of an outside account, as the partner API answers an
// exchange and as the hub's user interface sends them.
struct OAuth2TokenResponse {
  std::string access_token;   // "access_token"
  std::string token_type;     // "token_type"
  int64_t expires_in = 0;     // "expires_in": seconds of validity from receipt
  std::string refresh_token;  // "refresh_token"
  nlohmann::json scope;       // "scope": any JSON value as received, null when absent
};

// The instant a token of `expires_in` seconds received at `now` expires.
// Validity beyond a century either way counts as a century: as good as
// endless, and the sum stays inside TimePoint's range whatever was sent.
TimePoint ExpiryAfter(TimePoint now, int64_t expires_in);

// Decodes the record from a JSON object (null gives an empty record). Keys
// it does not name are ignored, missing keys leave members empty; a member of
// the wrong type fails with
//   json: cannot unmarshal <JSON type> into field OAuth2TokenResponse.<key> of type <type>
// Error texts never quote the values, which are secrets.
Result<OAuth2TokenResponse> DecodeOAuth2TokenResponse(const nlohmann::json& j);
// The same from JSON text; a syntax error reads "json: syntax error at byte
// <n>" or "json: unexpected end of input".
Result<OAuth2TokenResponse> ParseOAuth2TokenResponse(std::string_view text);

// Writes the record as one JSON object, members in the order above.
void WriteOAuth2TokenResponse(JsonWriter& w, const OAuth2TokenResponse& tokens);

}  // namespace kelvo::auth
