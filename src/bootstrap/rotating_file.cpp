/*
 * Appends data to a log file and moves the file aside under a time-stamped name when the next
 * write would push it past its limit. Write is the way in: it takes mu_ and then calls the private
 * steps, which rely on that lock. With no descriptor open it goes through OpenExistingOrNew, and
 * with a full file through Rotate; both can end in OpenNew. An fd_ of -1 means closed, which is
 * also the state after a failed rotation, so the next Write looks at the disk again. While the
 * file is open, size_ stands in for a stat on each write.
 */
#include "bootstrap/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "bootstrap/civil_time.h"
#include "storage/storage.h"

namespace kelvo::bootstrap {
namespace {

constexpr mode_t kNewFileMode = 0644;
// ::mkdir applies the umask to this mode, unlike the file mode, which OpenNew sets again with
// fchmod.
constexpr mode_t kNewDirMode = 0755;

// Lowers an ASCII capital at the start so that the text reads on after a colon: "Is a directory"
// becomes "is a directory".
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, Reason(err));
}

// Creates missing parents first by calling itself: for "a/b" it makes "a", then "a/b". The
// recursion ends at a directory that exists, or at ".", "/" or a path that is its own parent.
// Anything else found in the place of a directory gives ENOTDIR.
Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = storage::DirPath(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), kNewDirMode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", dir, errno));
  }
  return Ok();
}

// "2023-04-05T13-45-01.123": the only form of rotation time in names.
bool IsRotationTime(std::string_view s) {
  // A 'd' stands for one digit and other characters for themselves; the shape is checked, not the
  // range of the numbers.
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kPattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kPattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kPattern[i]) return false;
  }
  return true;
}

}  // namespace

// Splits the name at its last dot without touching the disk: "kelvo.x.log" gives the prefix
// "kelvo.x-" and the extension ".log", and "app" gives "app-" and an empty extension.
RotatingFile::RotatingFile(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  dir_ = storage::DirPath(path_);
  size_t slash = path_.rfind('/');
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  size_t dot = name.rfind('.');
  ext_ = dot == std::string::npos ? "" : name.substr(dot);
  prefix_ = name.substr(0, name.size() - ext_.size()) + "-";
}

RotatingFile::~RotatingFile() { Close(); }

// Resetting fd_ makes a second call harmless, such as the one from the destructor.
void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Offset zero gives UTC. The zero-padded fields make the stamps sort by time as plain text, which
// RemoveOldBackups relies on.
std::string RotatingFile::RotatedName(TimePoint t) const {
  CivilTime c = ToCivil(t, std::chrono::seconds(0));
  return storage::JoinPath(
      {dir_, fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", prefix_, c.year, c.month,
                         c.day, c.hour, c.minute, c.second, c.millisecond, ext_)});
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(data.size());
  // Comes before any opening or rotating, so a refused write leaves the files as they were.
  if (len > options_.max_size) {
    return Fail(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_size));
  }
  if (fd_ < 0) {
    if (Status st = OpenExistingOrNew(len); !st) return st;
  } else if (size_ + len > options_.max_size) {
    // A file may be filled exactly: with a limit of 10, 5 + 5 bytes stay in one file and one more
    // byte rotates it.
    if (Status st = Rotate(); !st) return st;
  }
  // ::write may take just part of the data, so the loop goes on with the rest and retries after a
  // signal. size_ grows by what was really written, so it stays right even if a later round fails.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_, errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status RotatingFile::OpenExistingOrNew(int64_t write_len) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    // A missing file is the one stat failure that leads to creation; others, such as ENOTDIR, are
    // returned.
    if (errno == ENOENT) return OpenNew();
    return Fail("error getting log file info", SysError("stat", path_, errno));
  }
  // Without this check a directory of that name would be renamed like a full log.
  if (S_ISDIR(st.st_mode)) return Fail(SysError("open", path_, EISDIR));
  if (st.st_size + write_len > options_.max_size) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is moved aside for a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

// Expects fd_ to be closed already. An existing file is renamed and its permission bits passed on
// to the new one; fd_ and size_ are set last, so a failure leaves the object closed.
Status RotatingFile::OpenNew() {
  if (Status st = MakeDirs(dir_); !st)
    return Fail("can't make directories for new logfile", st.error());
  mode_t mode = kNewFileMode;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    TimePoint now = options_.clock ? options_.clock()
                                   : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now());
    std::string rotated = RotatedName(now);
    if (::rename(path_.c_str(), rotated.c_str()) != 0) {
      return Fail("can't rename log file",
                  Errorf("rename {} {}: {}", path_, rotated, Reason(errno)));
    }
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail("can't open new logfile", SysError("open", path_, errno));
  // The mode is meant as given, whatever the umask.
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return Ok();
}

// Closes first, so a failing OpenNew cannot leave writes going to the old file. Backups are
// removed after the new file is open.
Status RotatingFile::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (Status st = OpenNew(); !st) return st;
  RemoveOldBackups();
  return Ok();
}

// Errors end up in `ec` and go no further, so a backup that cannot be deleted does not fail the
// write.
void RotatingFile::RemoveOldBackups() {
  if (options_.max_backups <= 0) return;
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> rotated;  // (time, name)
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    // The size check keeps prefix and extension from overlapping, which would make the length of
    // the stamp below wrap around.
    if (name.size() < prefix_.size() + ext_.size() || !name.starts_with(prefix_) ||
        !name.ends_with(ext_)) {
      continue;
    }
    std::string stamp = name.substr(prefix_.size(), name.size() - prefix_.size() - ext_.size());
    if (IsRotationTime(stamp)) rotated.emplace_back(std::move(stamp), std::move(name));
  }
  if (rotated.size() <= static_cast<size_t>(options_.max_backups)) return;
  // The stamps sort like the times they print: newest first.
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  // With two backups kept and three stamps found, index 2, the oldest, is deleted.
  for (size_t i = options_.max_backups; i < rotated.size(); ++i) {
    std::filesystem::remove(std::filesystem::path(dir_) / rotated[i].second, ec);
  }
}

}  // namespace kelvo::bootstrap
