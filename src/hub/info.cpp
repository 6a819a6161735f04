/*
 * Loads the hub's info file in two steps: the whole file is read into a string, then parsed as
 * JSON and copied member by member into an Info. A failure in either step comes back as an error
 * that names the path and carries the cause.
 */
#include "hub/info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "storage/json_members.h"

namespace kelvo::hub {
namespace {

// Lowers the first letter so that the text fits after a colon: "Is a directory" becomes "is a
// directory".
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, Reason(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, Reason(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status Decode(const std::string& bytes, Info& info) {
  nlohmann::json j;
  try {
    // Error positions count from 1, so input that ends too early is reported at size + 1, past the
    // last byte.
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    // Where the parser stopped, without quoting any of the input.
    if (e.byte > bytes.size()) return Fail("json: unexpected end of input");
    return Fail(Errorf("json: syntax error at byte {}", e.byte));
  } catch (const std::exception&) {
    return Fail("json: cannot parse the input");
  }
  storage::MemberReader r(j, "Info");
  r.Read("hub_id", info.hub_id)
      .Read("site_id", info.site_id)
      .Read("site_name", info.site_name)
      .Read("site_type", info.site_type)
      .Read("environment", info.environment)
      .Read("cloud_api_root_url", info.cloud_api_root_url);
  return r.Finish();
}

}  // namespace

Result<Info> LoadInfo(std::string_view path) {
  std::string file(path.empty() ? kDefaultInfoFile : path);
  Result<std::string> bytes = ReadFile(file);
  if (!bytes) {
    return Fail(fmt::format("info loader: failed to load info file at path {}", file),
                bytes.error());
  }
  Info info;
  if (Status st = Decode(*bytes, info); !st) {
    return Fail(fmt::format("info loader: failed to unmarshal info file at path {}", file),
                st.error());
  }
  return info;
}

}  // namespace kelvo::hub
