/*
 * Makes a uniquely named directory for a test, reads and writes files by names relative to it, and
 * removes the whole tree on destruction.
 */
#include "testutil/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelvo::testutil {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/kelvo-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory under " + base);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  std::string path = File(name);
  // Lets `name` contain directories, as in "a/b.txt".
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string TempDir::ReadFile(std::string_view name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, like an empty file.
  out << in.rdbuf();
  return out.str();
}

}  // namespace kelvo::testutil
