// The configuration file (private: it holds the broker password and the
// account's tokens). What loads saves and loads again to the same record,
// and no load error quotes the file: a value carrying the marker password
// never shows in the error text.

#include <string>

#include "bootstrap/default.h"
#include "internal/config/config.h"
#include "scratch.h"

namespace {

constexpr std::string_view kSecret = "Pw0rdS3cr3t";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::internal::config::Config;
  const std::string_view input = kelvo::fuzz::AsText(data, size);
  const std::string dir = kelvo::fuzz::ScratchDir();
  std::optional<kelvo::Error> error = kelvo::fuzz::CheckStoreRoundTrip<Config>(
      input, "config.json",
      [&](std::shared_ptr<Config> model) { return kelvo::bootstrap::NewStorage(model, dir); });
  if (error) {
    const std::string text = error->Text();
    FUZZ_CHECK(text.starts_with("storage: "), "error", text);
    FUZZ_CHECK(text.find(kSecret) == std::string::npos, "input", std::string(input), "error", text);
  }
  return 0;
}
