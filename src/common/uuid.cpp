#include "common/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

namespace kelvo {
namespace {

// Reads from /dev/urandom; false when it cannot fill the buffer.
bool ReadUrandom(unsigned char* buf, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, buf + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled == size;
}

void FillRandom(unsigned char* buf, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(buf + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // getrandom is not available (old kernel or seccomp filter)
  }
  if (filled == size) return;
  if (ReadUrandom(buf, size)) return;
  // Last resort; std::random_device throws when it has no source at all.
  std::random_device device;
  for (std::size_t i = 0; i < size; ++i) buf[i] = static_cast<unsigned char>(device());
}

// Random bytes for identifiers, read from the kernel a block at a time: a
// busy service makes one identifier per message, and one system call per
// identifier was a measurable share of a round trip.
class RandomPool {
 public:
  void Take(unsigned char* out, std::size_t size) {
    if (size > sizeof(block_) - used_) {
      FillRandom(block_, sizeof(block_));
      used_ = 0;
    }
    std::memcpy(out, block_ + used_, size);
    // What was handed out is not kept.
    std::memset(block_ + used_, 0, size);
    used_ += size;
  }

 private:
  unsigned char block_[512];
  std::size_t used_ = sizeof(block_);
};

}  // namespace

std::string NewUuid() {
  thread_local RandomPool pool;
  unsigned char bytes[16];
  pool.Take(bytes, sizeof(bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kelvo
