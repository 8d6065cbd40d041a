// SPDX-License-Identifier: MIT
// The server's settings: defaults, then the configuration file, then the
// command line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace zanalpaca {

// A mistake in the options or the configuration file: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint16_t kDefaultPort = 11111;
constexpr uint16_t kDefaultDiscoveryPort = 32227;

struct Options {
  // As written ("127.0.0.1", "::", "localhost", "any"); empty: loopback.
  std::vector<std::string> listen;
  uint16_t port = kDefaultPort;
  uint16_t discovery_port = kDefaultDiscoveryPort;
  bool discovery = true;
  std::string location;  // the description's Location; default: the host's name
  std::string config_file;
  HttpLimits limits;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

extern const char kUsage[];

// Throws UsageError saying what is wrong.
Options parse_options(int argc, char** argv);

// The addresses to listen on. `required` is false for the default loopback
// pair, whose IPv6 half may be missing on a machine without IPv6.
struct ListenPlan {
  ListenAddress address;
  bool required = true;
  // Only when the address before it failed ("any": IPv4 alone without IPv6).
  bool fallback = false;
};
std::vector<ListenPlan> listen_plan(const Options& options);

}  // namespace zanalpaca
