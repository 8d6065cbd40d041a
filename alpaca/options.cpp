// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zanalpaca {

// Turns the command line and an optional JSON file into one Options value, and the listen texts in
// it into socket addresses to try in order. parse_options looks for the configuration file first,
// lets read_config overwrite the defaults, then applies the command line over both. The helpers in
// the unnamed namespace check ranges and syntax for both sources, so a port obeys the same limits
// wherever it was written. A mistake surfaces as UsageError, which main prints before it exits
// with status 2. listen_plan runs twice: once here as a check, and again in serve, which does the
// listening.
const char kUsage[] =
    "Usage: zanalpaca [OPTION]...\n"
    "Serve every attached camera to Alpaca clients: HTTP and JSON on a TCP port,\n"
    "and UDP discovery.\n"
    "\n"
    "  -l, --listen ADDR         address to listen on: an IPv4 or IPv6 address,\n"
    "                            'localhost', or 'any' (every address of the\n"
    "                            machine: the network); repeat it or separate\n"
    "                            addresses with commas (default: 127.0.0.1 and\n"
    "                            ::1, this machine only)\n"
    "  -p, --port N              HTTP port (default 11111; 0: any free port)\n"
    "  -d, --discovery-port N    UDP discovery port, shared with the machine's other\n"
    "                            Alpaca servers (default 32227)\n"
    "      --no-discovery        do not answer discovery\n"
    "  -c, --config FILE         read the settings from FILE first (JSON; see\n"
    "                            zanalpaca(1))\n"
    "  -v, --verbose             a line on standard error for every request\n"
    "  -h, --help                show this help and exit\n"
    "      --version             show the version and exit\n"
    "\n"
    "Listening on an address other than loopback opens every attached camera to\n"
    "everyone who can reach that address: choose it only on a network you trust.\n";

namespace {

using nlohmann::json;

// The range is checked on the wide type, before the cast: 65536 narrowed first would become 0,
// which means "any free port" where zero is allowed.
uint16_t port_number(const std::string& what, long long value, bool zero_allowed) {
  if (value < (zero_allowed ? 0 : 1) || value > 65535)
    throw UsageError(what + " must be a port number from " + (zero_allowed ? "0" : "1") +
                     " to 65535, not " + std::to_string(value));
  return static_cast<uint16_t>(value);
}

// Digits only, so a sign, a space or a trailing letter is refused instead of being half read. Nine
// digits at most (999999999) keep std::stoll from ever overflowing.
long long whole_number(const std::string& what, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    throw UsageError(what + " needs a whole number, not '" + text + "'");
  return std::stoll(text);
}

unsigned positive(const std::string& what, long long value, long long most) {
  if (value < 1 || value > most)
    throw UsageError(what + " must be from 1 to " + std::to_string(most) + ", not " +
                     std::to_string(value));
  return static_cast<unsigned>(value);
}

void add_addresses(std::vector<std::string>& list, const std::string& text) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) throw UsageError("--listen: an empty address in '" + text + "'");
    list.push_back(item);
  }
}

void read_config(Options& o, const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw UsageError("cannot read the configuration file " + path + ": " + std::strerror(errno));
  json config;
  try {
    // Parse errors are thrown as exceptions, and comments in the file are accepted although plain
    // JSON has none.
    config = json::parse(in, nullptr, true, /*ignore_comments=*/true);
  } catch (const json::parse_error& e) {
    throw UsageError(path + ": not JSON: " + e.what());
  }
  if (!config.is_object()) throw UsageError(path + ": the settings must be one JSON object");
  for (const auto& [key, value] : config.items()) {
    const std::string what = path + ": \"" + key + "\"";
    try {
      if (key == "listen") {
        o.listen.clear();
        if (value.is_string()) {
          add_addresses(o.listen, value.get<std::string>());
        } else {
          // An element of the list may itself hold several addresses separated by commas. An
          // element that is not a string throws, and is reported below as a wrong type.
          for (const auto& a : value) add_addresses(o.listen, a.get<std::string>());
        }
      } else if (key == "port") {
        o.port = port_number(what, value.get<long long>(), true);
      } else if (key == "discovery-port") {
        o.discovery_port = port_number(what, value.get<long long>(), false);
      } else if (key == "discovery") {
        o.discovery = value.get<bool>();
      } else if (key == "location") {
        o.location = value.get<std::string>();
      } else if (key == "request-time-limit") {
        o.limits.request_seconds = positive(what, value.get<long long>(), 3600);
      } else if (key == "connections") {
        o.limits.connections = positive(what, value.get<long long>(), 1000);
      } else if (key == "connections-per-client") {
        o.limits.connections_per_address = positive(what, value.get<long long>(), 1000);
      } else {
        throw UsageError(what + " is not a setting (see zanalpaca(1))");
      }
    } catch (const json::exception&) {
      // Only the JSON library's own exceptions end here. A UsageError from a range check or an
      // unknown key passes through with its more exact message.
      throw UsageError(what + " has a value of the wrong type (see zanalpaca(1))");
    }
  }
}

ListenAddress parse_address(const std::string& text) {
  ListenAddress l;
  l.text = text;
  std::string address = text;
  // Brackets are removed for parsing only: "[::1]" is read as "::1", while text keeps what was
  // written.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  // Both references view the same storage. The family and length set below tell which view holds;
  // the port is not set here, since listen receives it separately.
  auto& a4 = reinterpret_cast<sockaddr_in&>(l.address);
  auto& a6 = reinterpret_cast<sockaddr_in6&>(l.address);
  if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    l.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    l.length = sizeof(sockaddr_in6);
  } else {
    throw UsageError("--listen: '" + text +
                     "' is not an IPv4 or IPv6 address, 'localhost' or 'any'");
  }
  return l;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  // Values from 256 up cannot collide with the character codes that stand for the short options.
  enum { kNoDiscovery = 256, kVersion };
  static const option long_options[] = {
      {"listen", required_argument, nullptr, 'l'},
      {"port", required_argument, nullptr, 'p'},
      {"discovery-port", required_argument, nullptr, 'd'},
      {"no-discovery", no_argument, nullptr, kNoDiscovery},
      {"config", required_argument, nullptr, 'c'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  // The configuration file first, whatever the order: the command line wins.
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) o.config_file = argv[i + 1];
    if (a.rfind("--config=", 0) == 0) o.config_file = a.substr(9);
  }
  if (!o.config_file.empty()) read_config(o, o.config_file);

  // Collected apart from o.listen, so that addresses on the command line replace the file's list
  // instead of adding to it.
  std::vector<std::string> listen;
  // Silences getopt's own messages. The leading ':' in the option string makes a missing value
  // return ':' rather than '?', so the two mistakes get different texts.
  opterr = 0;
  optind = 1;
  int opt;
  while ((opt = getopt_long(argc, argv, ":l:p:d:c:vh", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'l':
        add_addresses(listen, optarg);
        break;
      case 'p':
        o.port = port_number("--port", whole_number("--port", optarg), true);
        break;
      case 'd':
        o.discovery_port =
            port_number("--discovery-port", whole_number("--discovery-port", optarg), false);
        break;
      case kNoDiscovery:
        o.discovery = false;
        break;
      case 'c':
        break;  // read above
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        // Only noted: parsing goes on, so a mistake elsewhere on the line still throws before main
        // can show the help.
        o.help = true;
        break;
      case kVersion:
        o.version = true;
        break;
      case ':':
        throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        throw UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  if (!listen.empty()) o.listen = listen;
  if (o.location.empty()) {
    // Zeroed and passed one byte short, so the name ends in a null even if it was cut. If the call
    // fails, location stays empty.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) o.location = host;
  }
  // Every address must make sense before anything starts.
  (void)listen_plan(o);
  return o;
}

// Order matters: serve walks the plan from the front, and a fallback entry looks only at whether
// the attempt just before it failed.
std::vector<ListenPlan> listen_plan(const Options& options) {
  std::vector<ListenPlan> plan;
  const auto add = [&](const std::string& text, bool required, bool fallback = false) {
    plan.push_back(ListenPlan{parse_address(text), required, fallback});
  };
  if (options.listen.empty()) {
    add("127.0.0.1", true);
    add("::1", false);
    return plan;
  }
  for (const std::string& text : options.listen) {
    if (text == "localhost") {
      // "localhost" is not looked up; it stands for these two fixed addresses, and only the IPv4
      // one must succeed.
      add("127.0.0.1", true);
      add("::1", false);
    } else if (text == "any") {
      // One socket for both families where IPv6 is there; IPv4 alone where not.
      add("::", false);
      // Required and fallback together: skipped when "::" could be opened, but if "::" failed, a
      // failure here too stops the start.
      add("0.0.0.0", true, true);
    } else {
      add(text, true);
    }
  }
  return plan;
}

}  // namespace zanalpaca
