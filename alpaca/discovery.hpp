// SPDX-License-Identifier: MIT
// Alpaca discovery: a client broadcasts (IPv4) or multicasts to ff12::a1:9aca
// (IPv6) "alpacadiscovery1" to the discovery port; every server there answers
// the sender with {"AlpacaPort": N}. The port is shared with the other
// Alpaca servers of the machine (SO_REUSEADDR and SO_REUSEPORT).
//
// The client then connects to the address the answer came from, so the
// server answers only where its HTTP port can be reached: from an address
// it listens on, or, to a client on this machine, from a loopback address it
// listens on. A server on loopback only therefore tells the local clients
// and stays silent to the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"

namespace zanalpaca {

constexpr char kDiscoveryMessage[] = "alpacadiscovery1";
constexpr char kDiscoveryGroup[] = "ff12::a1:9aca";

class Discovery {
 public:
  // Opens the discovery sockets and starts answering on a thread of its own.
  // Throws std::runtime_error when no socket could be opened.
  Discovery(uint16_t discovery_port, uint16_t http_port, std::vector<ListenAddress> listening);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

 private:
  void run();
  // Answers every request waiting on `fd`.
  void answer(int fd);
  void join_groups();

  uint16_t http_port_;
  std::vector<ListenAddress> listening_;
  int ipv4_ = -1;
  int ipv6_ = -1;
  int wake_ = -1;                 // eventfd that ends run()
  std::vector<unsigned> joined_;  // interfaces in the IPv6 group
  std::thread thread_;
};

}  // namespace zanalpaca
