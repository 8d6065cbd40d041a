// SPDX-License-Identifier: MIT
// What the server answers, by path: the device API (/api/v1/camera/N/...),
// the management API (/management/...) and the setup pages (/setup...).
#pragma once

#include <string>
#include <vector>

#include "camera_registry.hpp"
#include "http_server.hpp"

namespace zanalpaca {

// The settings the pages and the description show.
struct ServerFacts {
  std::string location;
  std::vector<std::string> listening;  // "127.0.0.1:11111", ...
  std::string discovery;               // "port 32227", or why there is none
  std::string config_file;             // "" when none was read
  unsigned request_seconds = 0;
  unsigned connections = 0;
};

class AlpacaServer {
 public:
  AlpacaServer(CameraRegistry& registry, ServerFacts facts);
  HttpResponse answer(const HttpRequest& request);

 private:
  HttpResponse device_api(const HttpRequest& request, const std::vector<std::string>& parts);
  HttpResponse management(const HttpRequest& request, const std::vector<std::string>& parts);
  HttpResponse server_page() const;
  HttpResponse device_page(const CameraDevice& device) const;

  CameraRegistry& registry_;
  ServerFacts facts_;
};

}  // namespace zanalpaca
