// SPDX-License-Identifier: MIT
// zanalpaca: every attached camera as an Alpaca Camera device.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "alpaca_server.hpp"
#include "camera_registry.hpp"
#include "discovery.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "options.hpp"
#include "zansdk_config.h"

namespace {

using namespace zanalpaca;

// Each transfer's time limit: a camera that stops answering fails a request
// instead of holding its client for ever.
constexpr uint32_t kCameraTimeLimitMs = 2000;

std::string endpoint(const ListenAddress& a, uint16_t port) {
  return (a.address.ss_family == AF_INET6 ? "[" + a.text + "]" : a.text) + ":" +
         std::to_string(port);
}

int serve(const Options& options) {
  // The signals that end the server are taken by the main thread alone.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zansdk::set_open_time_limit(kCameraTimeLimitMs);
  CameraRegistry registry;
  registry.scan();

  ServerFacts facts;
  facts.location = options.location;
  facts.config_file = options.config_file;
  facts.request_seconds = options.limits.request_seconds;
  facts.connections = options.limits.connections;
  // The pages state where the server listens, which is known only once it
  // does: until then a request is asked to come again.
  std::unique_ptr<AlpacaServer> alpaca;
  std::atomic<AlpacaServer*> ready{nullptr};
  HttpServer http(
      [&](const HttpRequest& request) {
        AlpacaServer* server = ready.load();
        HttpResponse response =
            server ? server->answer(request) : HttpResponse::text(503, "starting: ask again");
        if (options.verbose)
          log_line(request.peer + " " + request.method + " " + request.path + " -> " +
                   std::to_string(response.status));
        return response;
      },
      options.limits);

  std::vector<ListenAddress> listening;
  bool previous_failed = false;
  for (const ListenPlan& plan : listen_plan(options)) {
    if (plan.fallback && !previous_failed) continue;
    try {
      http.listen(plan.address, options.port);
      listening.push_back(plan.address);
      facts.listening.push_back(endpoint(plan.address, http.port()));
      previous_failed = false;
    } catch (const std::exception& e) {
      previous_failed = true;
      if (plan.required) throw;
      log_line(std::string(e.what()) + " (left out)");
    }
  }
  if (listening.empty()) throw std::runtime_error("no address to listen on");

  std::optional<Discovery> discovery;
  if (options.discovery) {
    discovery.emplace(options.discovery_port, http.port(), listening);
    facts.discovery = "UDP port " + std::to_string(options.discovery_port) +
                      " (IPv4 broadcast, IPv6 multicast " + kDiscoveryGroup + ")";
  } else {
    facts.discovery = "off";
  }
  alpaca = std::make_unique<AlpacaServer>(registry, facts);
  ready = alpaca.get();
  registry.watch();

  std::string where;
  for (const auto& l : facts.listening) where += (where.empty() ? "" : ", ") + l;
  log_line("listening on " + where + "; discovery " + facts.discovery + "; " +
           std::to_string(registry.attached().size()) + " camera(s)");

  int signal_number = 0;
  sigwait(&ending, &signal_number);
  log_line(std::string("stopping (") + strsignal(signal_number) + ")");
  discovery.reset();
  // Exposures end first, so that no request still waits for a camera.
  registry.stop();
  http.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zanalpaca: %s\nTry 'zanalpaca --help' for more information.\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("zanalpaca %s\n", ZANSDK_VERSION_STRING);
    return 0;
  }
  try {
    return serve(options);
  } catch (const std::exception& e) {
    log_line(e.what());
    return 1;
  }
}
