#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace kelvo::testutil {

// The IPv4 loopback address with `port`.
inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace kelvo::testutil
