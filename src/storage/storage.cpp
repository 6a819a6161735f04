/*
 * Keeps a JsonModel in files. Load() reads the defaults first and the saved data over them, with a
 * backup standing in for unreadable data. Save() copies the current data file to the backup, then
 * replaces it through a temporary file and a rename. Reset() removes the saved files and reads the
 * defaults again. These three hold one mutex from start to end, while Model() needs none because
 * the pointer it returns never changes.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log.h"

namespace kelvo::storage {

// Works on the text alone: `r` walks the input and `out` holds the result so far. "/a/b/../c"
// becomes "/a/c", "a//./b" becomes "a/b" and "a/.." becomes ".". Symbolic links are not followed,
// so ".." after a link may lead elsewhere on disk.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Length of `out` that ".." may not back up over.
  size_t dotdot = 0;
  // The root slash lies below the back-up limit, so ".." cannot remove it: "/../a" becomes "/a".
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Looking at path[r + 1] above stays in range, because a "." at the very end was taken by
      // the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with its slash: "a/b" is cut back to "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to drop keeps its "..", and the limit moves behind it
        // so that a later ".." cannot remove it: "../../a" stays as it is.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator is left out only at the start of a relative path and right after the root
      // slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, so "", "data" and "x.json" give "data/x.json" and not a path from
// the root. When all are empty the result is "" rather than the "." of CleanPath().
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // Keeps the slash in the part that is cleaned, so "/x" gives "/", while "a/x" gives "a".
  return CleanPath(path.substr(0, slash + 1));
}

namespace {

constexpr mode_t kDirMode = 0774;
constexpr mode_t kFileMode = 0664;
// Read and write for the owner alone; FileMode() picks it for private stores, for the data file
// and the backup alike.
constexpr mode_t kPrivateFileMode = 0600;

// The system's text for an errno value, lower case like every error text.
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

// A system call's failure in the form "<op> <path>: <reason>".
Error SysError(std::string_view op, std::string_view path, int err) {
  // The errno value comes in as an argument, so a caller can save it before a cleanup call changes
  // it.
  return Errorf("{} {}: {}", op, path, Reason(err));
}

// Absent when the path is empty, missing or a directory.
Result<bool> FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // Only a missing file counts as absent. Other failures, such as a denied permission, are
    // reported, or else Load() would take a file it cannot reach for one that was never saved.
    if (err == ENOENT) return false;
    return Fail(
        fmt::format("storage: cannot verify existence of a configuration file at path {}", path),
        SysError("stat", path, err));
  }
  return !S_ISDIR(st.st_mode);
}

// Owns one descriptor and closes it at the end of the scope. A negative number means none, so the
// result of a failed open() can be wrapped and tested afterwards. Copying is disabled because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership, so that a caller can close the descriptor itself and look at the result.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    // Zero means the end of the file; a short read does not, so the loop goes on after one.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Flushes a directory's entries (renames) to disk. Best effort: some file
// systems do not support syncing directories.
void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Replaces the file at `path` with `data` so that a crash leaves either the
// old or the new content: a temporary file beside it is written, synced and
// renamed over it. The mode is set explicitly, whatever the umask.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Lies in the same directory because rename() cannot move a file to another file system. The
  // name is fixed, so writers of one path have to take turns, which lock_ ensures within a
  // FileStorage.
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a file left by a save cut short, and O_NOFOLLOW makes the call fail if the
  // name is a symbolic link.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Fail(SysError("open", tmp, errno));
  // The caller builds the error before this runs, so close() and unlink() cannot spoil its errno.
  // release() keeps the destructor from closing the descriptor again.
  auto fail = [&](Error e) -> Status {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // open() reduces the mode by the umask and ignores it for a file that exists already. Setting it
  // before the first write means the content never stands under another mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (Status st = WriteAll(fd.get(), data, tmp); !st) return fail(st.error());
  // Has to come before the rename; otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  // Some file systems report a failed write only at close, so the result is checked before the old
  // file is replaced.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename {} {}: {}", tmp, path, Reason(err)));
  }
  // Comes after the rename, since it is the changed directory entry that has to reach the disk.
  SyncDir(DirPath(path));
  return Ok();
}

// Creates `dir` and its missing parents with the given mode (set explicitly,
// whatever the umask); existing directories are left as they are.
Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirPath(dir);
  // Ends the recursion at "." and "/", which are their own parents. For "a/b/data" it makes "a",
  // then "a/b", then the directory itself.
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the directory between stat() and mkdir(); that counts as success
    // and its mode is left alone.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, err));
  }
  if (::chmod(dir.c_str(), mode) != 0) return Fail(SysError("chmod", dir, errno));
  return Ok();
}

// Where nlohmann's parser stopped, without quoting any of the input.
Error SyntaxError(const nlohmann::json::parse_error& e, size_t size) {
  // The parser counts bytes from 1, so a position past the size means that the text ended too
  // early: for "{" with size 1 it is 2.
  if (e.byte > size) return Error("json: unexpected end of input");
  return Errorf("json: syntax error at byte {}", e.byte);
}

class FileStorage : public Storage {
 public:
  FileStorage(std::shared_ptr<JsonModel> model, std::string data_path, std::string defaults_path,
              bool private_store)
      : data_path_(std::move(data_path)),
        backup_path_(data_path_ + ".bak"),
        defaults_path_(std::move(defaults_path)),
        private_(private_store),
        model_(std::move(model)) {}

  Status Load() override {
    std::lock_guard lock(lock_);
    Result<bool> data_present = FileExists(data_path_);
    if (!data_present) return Fail(data_present.error());
    bool defaults_present = false;
    if (!defaults_path_.empty()) {
      Result<bool> r = FileExists(defaults_path_);
      if (!r) return Fail(r.error());
      defaults_present = *r;
    }
    if (!*data_present && !defaults_present) {
      // Without a defaults path a missing data file is a normal first start, and the model keeps
      // the values it has.
      if (defaults_path_.empty()) return Ok();
      return Fail(fmt::format("storage: no configuration files were found at paths: {}, {}",
                              data_path_, defaults_path_));
    }
    if (defaults_present) {
      // Comes first so that members in the data file win and those missing there keep their
      // default. An unreadable defaults file fails the load even when the data file is good.
      if (Status st = LoadFile(defaults_path_); !st) return st;
      if (!*data_present) return Ok();
    }
    Status data = LoadData();
    if (data) return Ok();
    // With defaults already read, unreadable data is logged and the load still succeeds; without
    // them the error goes to the caller.
    if (defaults_present) {
      log::Error(fmt::format("storage: failed to read the configuration file at path {}, "
                             "falling back to defaults",
                             data_path_),
                 {log::Field("error", data.error())});
      return Ok();
    }
    return data;
  }

  std::shared_ptr<JsonModel> Model() const override { return model_; }

  Status Reset() override {
    std::lock_guard lock(lock_);
    Result<bool> defaults_present = FileExists(defaults_path_);
    if (!defaults_present) return Fail(defaults_present.error());
    // Checked before anything is removed, so a reset that cannot find its defaults leaves the
    // saved files in place.
    if (!defaults_path_.empty() && !*defaults_present) {
      return Fail(fmt::format(
          "storage: cannot reset as the default configuration file at path {} is not found",
          defaults_path_));
    }
    if (Status st = RemoveFile(data_path_); !st) return st;
    // An old backup would survive the next Save(), which makes none while the data file is
    // missing, and could later bring back the values from before the reset.
    if (Status st = RemoveFile(backup_path_); !st) return st;
    // Left-overs of a save cut short may hold the same secrets.
    ::unlink((data_path_ + ".tmp").c_str());
    ::unlink((backup_path_ + ".tmp").c_str());
    // Without defaults only the files go; the model keeps its values in memory.
    if (!defaults_path_.empty()) return LoadFile(defaults_path_);
    return Ok();
  }

  Status Save() override {
    std::lock_guard lock(lock_);
    const std::string dir = DirPath(data_path_);
    if (Status st = MakeDirs(dir, kDirMode); !st) {
      return Fail(fmt::format("storage: cannot create a configuration directory at path {}", dir),
                  st.error());
    }
    // Has to run before the data file is replaced, since it copies the old content. If it fails,
    // the save stops and the data file stays as it was.
    if (Status st = MakeBackup(); !st) {
      return Fail("storage: failed to make a configuration backup", st.error());
    }
    JsonWriter w("\t");
    model_->WriteJson(w);
    Result<std::string> bytes = w.Finish();
    // The whole text is built in memory first, so a model that cannot be written never touches the
    // data file.
    if (!bytes) {
      return Fail(
          fmt::format("storage: cannot marshal a configuration file at path {}", data_path_),
          bytes.error());
    }
    if (Status st = WriteFileAtomic(data_path_, *bytes, FileMode()); !st) {
      return Fail(fmt::format("storage: cannot save a configuration file at path {}", data_path_),
                  st.error());
    }
    return Ok();
  }

 private:
  mode_t FileMode() const { return private_ ? kPrivateFileMode : kFileMode; }

  Status LoadFile(const std::string& path) {
    Result<std::string> bytes = ReadFile(path);
    if (!bytes) {
      return Fail(fmt::format("storage: cannot load a configuration file from path {}", path),
                  bytes.error());
    }
    Status decoded = Decode(*bytes);
    if (!decoded) {
      // The message quotes the file's content, except for a private store, where the quotes stay
      // empty.
      return Fail(fmt::format("storage: cannot unmarshal a configuration file from path {} with "
                              "contents '{}'",
                              path, private_ ? std::string_view() : std::string_view(*bytes)),
                  decoded.error());
    }
    return Ok();
  }

  Status Decode(const std::string& bytes) {
    nlohmann::ordered_json j;
    try {
      j = nlohmann::ordered_json::parse(bytes);
    } catch (const nlohmann::json::parse_error& e) {
      return Fail(SyntaxError(e, bytes.size()));
    } catch (const std::exception&) {
      // A fixed text is used because the library's own message can quote the input.
      return Fail("json: cannot parse the input");
    }
    try {
      // The library throws when a value is used as the wrong type; the catch below turns that into
      // a Status, so Load() can still go on to the backup.
      return model_->ReadOrderedJson(j);
    } catch (const std::exception&) {
      return Fail("json: cannot decode the input");
    }
  }

  // Reads the data file over the model, the backup standing in for it.
  Status LoadData() {
    Status data = LoadFile(data_path_);
    if (data) return Ok();
    Result<bool> backup_present = FileExists(backup_path_);
    if (!backup_present) return Fail(backup_present.error());
    // Without a backup the data file's own error is returned; when the backup is broken too, the
    // backup's error is.
    if (!*backup_present) return data;
    if (Status st = LoadFile(backup_path_); !st) return st;
    log::Error(fmt::format("storage: failed to read the configuration file at path {}, falling "
                           "back to last backup",
                           data_path_),
               {log::Field("error", data.error())});
    return Ok();
  }

  Status MakeBackup() {
    Result<bool> present = FileExists(data_path_);
    if (!present) return Fail(present.error());
    // The first save has nothing to copy, which is no failure.
    if (!*present) return Ok();
    Result<std::string> bytes = ReadFile(data_path_);
    if (!bytes) return Fail(bytes.error());
    // Uses the atomic writer as well, so a crash here leaves either the previous backup or the new
    // one.
    return WriteFileAtomic(backup_path_, *bytes, FileMode());
  }

  Status RemoveFile(const std::string& path) {
    Result<bool> present = FileExists(path);
    if (!present) return Fail(present.error());
    // A file that is not there counts as removed, so a reset can be repeated.
    if (!*present) return Ok();
    if (::unlink(path.c_str()) != 0) {
      return Fail(fmt::format("storage: failed to remove the configuration file at path {}", path),
                  SysError("remove", path, errno));
    }
    return Ok();
  }

  std::mutex lock_;
  // Must stay declared before backup_path_, which the constructor builds from it: members are
  // initialized in the order of declaration.
  const std::string data_path_;
  const std::string backup_path_;
  const std::string defaults_path_;
  const bool private_;
  const std::shared_ptr<JsonModel> model_;
};

}  // namespace

Status JsonModel::ReadOrderedJson(const nlohmann::ordered_json& j) {
  // The plain json type sorts object keys, so the order they had in the file is lost to
  // ReadJson().
  return ReadJson(nlohmann::json(j));
}

// For "/srv/app" and "config.json" the data file is /srv/app/data/config.json and the defaults are
// /srv/app/defaults/config.json.
std::unique_ptr<Storage> New(std::shared_ptr<JsonModel> model, std::string_view work_dir,
                             std::string_view file_name, bool private_store) {
  return std::make_unique<FileStorage>(std::move(model), JoinPath({work_dir, "data", file_name}),
                                       JoinPath({work_dir, "defaults", file_name}), private_store);
}

std::unique_ptr<Storage> NewState(std::shared_ptr<JsonModel> model, std::string_view work_dir,
                                  std::string_view file_name, bool private_store) {
  // The empty defaults path lets Load() succeed when no file exists and makes Reset() stop after
  // removing the files.
  return std::make_unique<FileStorage>(std::move(model), JoinPath({work_dir, "data", file_name}),
                                       "", private_store);
}

}  // namespace kelvo::storage
