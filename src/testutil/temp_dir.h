#pragma once

#include <string>
#include <string_view>

namespace kelvo::testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const;

  // Writes `content` to `name` inside the directory and returns its path.
  std::string WriteFile(std::string_view name, std::string_view content) const;
  // The content of `name` inside the directory, empty when it cannot be read.
  std::string ReadFile(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace kelvo::testutil
