#include "common/thread_name.h"

#include <pthread.h>

namespace kelvo {

namespace {
// The kernel's limit, without the terminating zero.
constexpr std::size_t kMaxNameBytes = 15;
}  // namespace

void NameThisThread(std::string_view name) {
  std::string cut(name.substr(0, kMaxNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string ThisThreadName() {
  char name[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace kelvo
