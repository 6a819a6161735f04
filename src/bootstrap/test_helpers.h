#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "testutil/temp_dir.h"

namespace kelvo::bootstrap::testing {

// Sends the process's standard error stream (fd 2) to a file while alive.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.File("stderr")) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }

  // Everything written so far.
  std::string Text() const { return dir_.ReadFile("stderr"); }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  testutil::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Puts the process-wide logger back as it was before a test configured it.
class LoggerReset {
 public:
  LoggerReset() : level_(log::GetLevel()) {}
  ~LoggerReset() {
    log::SetSink(nullptr);
    log::SetLevel(level_);
  }

 private:
  log::Level level_;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 010000;
  return st.st_mode & 07777;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelvo::bootstrap::testing
