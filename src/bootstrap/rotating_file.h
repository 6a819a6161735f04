#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/timestamp.h"

namespace kelvo::bootstrap {

struct RotatingFileOptions {
  // Largest size of the current file, in bytes.
  int64_t max_size = 5 * 1024 * 1024;
  // Rotated files kept; older ones are deleted. Zero keeps all.
  int max_backups = 2;
  // The wall clock that names rotated files; the system clock when empty.
  std::function<TimePoint()> clock;
};

// A log file that is moved aside when it would grow past its size limit.
// The rotated file gets the rotation time in UTC between its base name and
// its extension (app.log becomes app-2023-04-05T13-45-01.123.log) and stays
// in the same directory; at most max_backups rotated files are kept.
// The file is opened for appending at the first write (rotated first when
// that write would not fit) or created with mode 0644 (together with its
// missing directories, 0755); a file started by a rotation keeps the mode of
// the one it replaces. A write larger than max_size is refused. Thread-safe.
class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotatingFileOptions options = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` as one piece, rotating first when it would not fit.
  Status Write(std::string_view data);
  // Closes the current file; the next write opens it again.
  void Close();

  const std::string& Path() const { return path_; }
  // The name that a rotation at time `t` gives the file.
  std::string RotatedName(TimePoint t) const;

 private:
  Status OpenExistingOrNew(int64_t write_len);
  Status OpenNew();
  Status Rotate();
  void RemoveOldBackups();

  const std::string path_;
  const RotatingFileOptions options_;
  std::string dir_;
  // The file name split around its extension: "app" + "-" and ".log".
  std::string prefix_;
  std::string ext_;

  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace kelvo::bootstrap
