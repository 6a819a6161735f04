#pragma once

// A work directory for the targets that read files, made once per process
// in /dev/shm when there is one (no disk writes per input) and removed at
// exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "fuzz_check.h"
#include "storage/storage.h"

namespace kelvo::fuzz {

inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes it runs after the
  // destructors of statics made before it was registered.
  static const std::string* const dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    auto pattern = new std::string(base + "/kelvo-fuzz-XXXXXX");
    if (::mkdtemp(pattern->data()) == nullptr) std::abort();
    std::filesystem::create_directories(*pattern + "/data");
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return pattern;
  }();
  return *dir;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), "path", path);
}

inline std::string Written(const storage::JsonModel& model) {
  JsonWriter w;
  model.WriteJson(w);
  Result<std::string> text = w.Finish();
  FUZZ_CHECK(text.has_value(), "error", text ? std::string() : text.error().Text());
  return *text;
}

// Puts `bytes` into the data file <scratch>/data/<file> (no backup beside
// it) and loads it through a store made by `open`. What loads saves, and
// loads again from the saved file into a new model that writes the same
// JSON. Returns the load's error, if any.
template <typename Model, typename Open>
std::optional<Error> CheckStoreRoundTrip(std::string_view bytes, std::string_view file, Open open) {
  const std::string data = ScratchDir() + "/data/" + std::string(file);
  std::filesystem::remove(data + ".bak");
  WriteFile(data, bytes);

  auto first = std::make_shared<Model>();
  std::unique_ptr<storage::Storage> store = open(first);
  if (Status st = store->Load(); !st) return st.error();
  const std::string written = Written(*first);
  Status saved = store->Save();
  FUZZ_CHECK(saved.has_value(), "input", std::string(bytes), "written", written, "error",
             saved ? std::string() : saved.error().Text());

  auto second = std::make_shared<Model>();
  std::unique_ptr<storage::Storage> again = open(second);
  Status loaded = again->Load();
  FUZZ_CHECK(loaded.has_value(), "input", std::string(bytes), "written", written, "error",
             loaded ? std::string() : loaded.error().Text());
  const std::string rewritten = Written(*second);
  FUZZ_CHECK(rewritten == written, "input", std::string(bytes), "written", written, "rewritten",
             rewritten);
  return std::nullopt;
}

}  // namespace kelvo::fuzz
