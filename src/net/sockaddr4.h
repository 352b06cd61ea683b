// The system's IPv4 socket address of an address and port (POSIX layers only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "net/ip.h"

namespace varlo::net {

// `a` must be an IPv4 address (unmap an IPv4-mapped one first).
inline sockaddr_in sockaddr4(const IpAddr& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.as4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

}  // namespace varlo::net
