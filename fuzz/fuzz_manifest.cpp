// The app manifest file: what loads saves and loads again to the same
// manifest, and writes the same JSON.

#include <string>

#include "manifest/manifest.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::manifest::Manifest;
  const std::string_view input = kelvo::fuzz::AsText(data, size);
  const std::string dir = kelvo::fuzz::ScratchDir();
  std::optional<kelvo::Error> error = kelvo::fuzz::CheckStoreRoundTrip<Manifest>(
      input, "app-manifest.json", [&](std::shared_ptr<Manifest> model) {
        return kelvo::storage::NewState(model, dir, "app-manifest.json");
      });
  if (error) FUZZ_CHECK(error->Text().starts_with("storage: "), "error", error->Text());
  return 0;
}
