// The envelope reader's quick path against its full one, and the JSON checker
// against the JSON library's parser: the checker agrees on every input, and
// whatever the quick path reads is exactly what the full one reads.

#include <nlohmann/json.hpp>
#include <string>

#include "bus/message.h"
#include "common/json_check.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(kelvo::fuzz::AsText(data, size));
  const bool is_json = kelvo::IsJson(input);
  FUZZ_CHECK(is_json == nlohmann::json::accept(input), "input", input, "checker",
             std::string(is_json ? "json" : "not json"));
  const std::optional<kelvo::bus::DecodedMessage> quick = kelvo::bus::detail::ReadQuickly(input);
  if (!quick) return 0;
  FUZZ_CHECK(is_json && quick->message != nullptr && !quick->error, "input", input);
  const kelvo::bus::DecodedMessage full = kelvo::bus::detail::ReadFully(input);
  FUZZ_CHECK(full.message != nullptr && !full.error && *full.message == *quick->message, "input",
             input, "full error", full.error ? full.error->Text() : std::string());
  return 0;
}
