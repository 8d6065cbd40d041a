// SPDX-License-Identifier: MIT
#include "alpaca_server.hpp"

#include <cstdio>

#include "alpaca_protocol.hpp"
#include "zansdk_config.h"

namespace zanalpaca {
namespace {

// Routes each HTTP request by the segments of its path to the device API, the management API or
// the HTML setup pages. The path is split once and the parts are handed down to the handlers,
// which throw BadRequest for what they cannot take; a single catch at the top turns that into a
// 400 answer. Cameras are looked up in the registry, by number or as the list of attached ones.
// The setup pages only display: they combine the registry's cameras with the server's facts, using
// small helpers that escape plain text before it enters the markup.
constexpr char kServerName[] = "zanalpaca";
constexpr char kManufacturer[] = "libzansdk";

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty segments are dropped, so "/setup/" and "//setup" both give just "setup". With a trailing
  // slash `start` ends up equal to the size, where find still returns npos and the loop breaks.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A device number as the path gives it: decimal, without leading zeros.
int device_number(const std::string& text) {
  // Six digits at most keep the value within 999999, so stoi cannot overflow. "0" passes but "007"
  // does not, which leaves one spelling for each device number.
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    throw BadRequest("'" + text + "' is not a device number");
  return std::stoi(text);
}

// Escapes text for use between tags or inside a double-quoted attribute. Each input character is
// handled once, so the '&' of an entity just added is not escaped again, but text that was already
// escaped would be.
std::string html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is plain text and is escaped in both places it appears; `body` goes in unchanged, so
// callers must have escaped whatever text they put in it.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
         html(title) +
         "</title>\n<style>body{font-family:sans-serif;margin:2em;max-width:60em}"
         "th{text-align:left;padding-right:1em}td{padding-right:1em}</style>\n</"
         "head>\n<body>\n<h1>" +
         html(title) + "</h1>\n" + body + "</body>\n</html>\n";
}

// Both cells are escaped here, so callers pass plain text; a link or other markup would show up as
// literal characters.
std::string row(const std::string& name, const std::string& value) {
  return "<tr><th>" + html(name) + "</th><td>" + html(value) + "</td></tr>\n";
}

std::string number_text(double value, const char* format = "%g") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

HttpResponse html_response(std::string body) {
  HttpResponse response;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(body);
  return response;
}

}  // namespace

AlpacaServer::AlpacaServer(CameraRegistry& registry, ServerFacts facts)
    : registry_(registry), facts_(std::move(facts)) {}

HttpResponse AlpacaServer::answer(const HttpRequest& request) {
  const std::vector<std::string> parts = split_path(request.path);
  try {
    if (!parts.empty() && parts[0] == "api") return device_api(request, parts);
    if (!parts.empty() && parts[0] == "management") return management(request, parts);
    // "/" splits into no parts at all, so the bare address shows the same page as "/setup".
    if (parts.empty() || (parts.size() == 1 && parts[0] == "setup")) {
      if (request.method != "GET") throw BadRequest("the setup pages take GET");
      return server_page();
    }
    // Indexing is valid here because an empty list has already been answered above.
    if (parts[0] == "setup") {
      if (request.method != "GET") throw BadRequest("the setup pages take GET");
      // For "/setup/v1/camera/0/setup" the number is parts[3]. The size is tested first so that
      // the later indexes exist.
      if (parts.size() == 5 && parts[1] == "v1" && parts[2] == "camera" && parts[4] == "setup") {
        const auto device = registry_.device(device_number(parts[3]));
        if (!device) throw BadRequest("there is no camera " + parts[3]);
        return device_page(*device);
      }
      throw BadRequest("no setup page " + request.path);
    }
    // Only an unknown first segment gets 404; a wrong path below a known one throws and becomes
    // 400.
    return HttpResponse::text(
        404, "nothing at " + request.path + ": this is an Alpaca server (see /setup)");
  } catch (const BadRequest& e) {
    // This also covers a BadRequest thrown while a device answers, since that call runs inside the
    // try. Other exceptions pass on to the caller.
    return HttpResponse::text(400, e.what());
  }
}

HttpResponse AlpacaServer::device_api(const HttpRequest& request,
                                      const std::vector<std::string>& parts) {
  // The count comes first because the checks below index up to parts[4]; "/api/v1/camera/0/gain"
  // splits into exactly five.
  if (parts.size() != 5)
    throw BadRequest("a device request is /api/v1/camera/NUMBER/MEMBER, not " + request.path);
  if (parts[1] != "v1") throw BadRequest("this server speaks API version 1, not " + parts[1]);
  if (parts[2] != "camera")
    throw BadRequest("this server has Camera devices only (path element 'camera'), not '" +
                     parts[2] + "'");
  const int number = device_number(parts[3]);
  const auto device = registry_.device(number);
  if (!device)
    throw BadRequest("there is no camera " + parts[3] + " (see /management/v1/configureddevices)");
  // The member name is passed on as the path spells it, and the HTTP method has not been checked
  // on this route; both are left to the device.
  return device->answer(parts[4], request);
}

HttpResponse AlpacaServer::management(const HttpRequest& request,
                                      const std::vector<std::string>& parts) {
  if (request.method != "GET") throw BadRequest("the management API takes GET");
  const Parameters parameters(request.query);
  // Drawn after the query is parsed, so a request with a repeated parameter name is refused
  // without using up a server number.
  const Transaction transaction{parameters.client_transaction_id(), next_server_transaction_id()};
  if (parts.size() == 2 && parts[1] == "apiversions") {
    const Json versions = Json::array({1});
    return json_answer(transaction, &versions);
  }
  if (parts.size() == 3 && parts[1] == "v1" && parts[2] == "description") {
    const Json description = {{"ServerName", kServerName},
                              {"Manufacturer", kManufacturer},
                              {"ManufacturerVersion", ZANSDK_VERSION_STRING},
                              {"Location", facts_.location}};
    return json_answer(transaction, &description);
  }
  if (parts.size() == 3 && parts[1] == "v1" && parts[2] == "configureddevices") {
    // Starting from an explicit array makes the Value [] when no camera is attached; a default
    // Json would be null.
    Json devices = Json::array();
    for (const auto& device : registry_.attached())
      devices.push_back({{"DeviceName", device->name()},
                         {"DeviceType", "Camera"},
                         {"DeviceNumber", device->number()},
                         {"UniqueID", device->unique_id()}});
    return json_answer(transaction, &devices);
  }
  throw BadRequest("no management request " + request.path);
}

HttpResponse AlpacaServer::server_page() const {
  std::string body = "<p>The Alpaca server of libzansdk " ZANSDK_VERSION_STRING
                     ": every attached camera as an Alpaca Camera device, for N.I.N.A., SharpCap, "
                     "the ASCOM Platform and every Alpaca client.</p>\n<h2>Cameras</h2>\n";
  // Fetched once, so the empty test and the table rows work from the same list.
  const auto cameras = registry_.attached();
  if (cameras.empty()) {
    body += "<p>No camera is attached.</p>\n";
  } else {
    body +=
        "<table>\n<tr><th>Device</th><th>Camera</th><th>Serial number</th><th>Firmware</th>"
        "<th>State</th></tr>\n";
    for (const auto& c : cameras) {
      const CameraIdentity id = c->identity();
      const std::string n = std::to_string(c->number());
      // Device numbers go in unescaped because they are digits only; the texts that come from the
      // camera pass through html().
      body += "<tr><td><a href=\"/setup/v1/camera/" + n + "/setup\">Camera " + n + "</a></td><td>" +
              html(zansdk::instrument_name(id.model)) + "</td><td>" +
              html(id.serial.empty() ? "(none)" : id.serial) + "</td><td>" + html(id.firmware) +
              "</td><td>" + html(c->state_text()) + "</td></tr>\n";
    }
    body += "</table>\n";
  }
  if (const size_t n = registry_.unidentified())
    body += "<p>" + std::to_string(n) +
            " more camera(s) attached that another program holds (or that this server may not "
            "open); they appear here once they are free.</p>\n";
  body += "<h2>Server</h2>\n<table>\n" +
          row("Server", std::string(kServerName) + " " + ZANSDK_VERSION_STRING) +
          row("Maker", kManufacturer) + row("Location", facts_.location);
  std::string listening;
  // The separator depends on what has been joined so far, so the first entry gets none: "a" and
  // "b" give "a, b".
  for (const auto& l : facts_.listening) listening += (listening.empty() ? "" : ", ") + l;
  body += row("Listening on", listening) + row("Discovery", facts_.discovery) +
          row("Configuration file", facts_.config_file.empty() ? "(none)" : facts_.config_file) +
          row("Request time limit", std::to_string(facts_.request_seconds) + " s") +
          row("Connections at most", std::to_string(facts_.connections) + " per address") +
          "</table>\n"
          "<p>Settings are changed in the configuration file (or on the command line) and take "
          "effect when the server starts again; see <code>man zanalpaca</code>. Listening on an "
          "address other than loopback opens the cameras to everyone who reaches it.</p>\n";
  return html_response(page("zanalpaca: Alpaca server", body));
}

HttpResponse AlpacaServer::device_page(const CameraDevice& device) const {
  // One copy of the identity supplies the model, serial number, firmware and sensor rows, while
  // the state is asked for separately further down.
  const CameraIdentity id = device.identity();
  std::string caps;
  // The first pair spells out its type because a bare braced list gives nothing to deduce from;
  // the other two convert to it. A camera with a cooler and gated exposure but no shutter gives
  // "cooler, gated exposure".
  for (const auto& [has, what] : {std::pair<bool, const char*>{id.has_cooler, "cooler"},
                                  {id.has_shutter, "shutter"},
                                  {id.has_gated, "gated exposure"}})
    if (has) caps += (caps.empty() ? "" : ", ") + std::string(what);
  std::string listening;
  for (const auto& l : facts_.listening) listening += (listening.empty() ? "" : ", ") + l;
  const std::string body =
      "<table>\n" + row("Device", "Camera " + std::to_string(device.number())) +
      row("Model", zansdk::instrument_name(id.model)) +
      row("Serial number", id.serial.empty() ? "(none)" : id.serial) +
      row("Firmware", id.firmware + " (build " + std::to_string(id.build) + ")") +
      row("Sensor", std::to_string(id.params.width) + " x " + std::to_string(id.params.height) +
                        " pixels of " + number_text(id.pixel_width_um) + " x " +
                        number_text(id.pixel_height_um) + " um") +
      row("Has", caps.empty() ? "(nothing more)" : caps) + row("UniqueID", device.unique_id()) +
      row("State", device.state_text()) + "</table>\n<h2>Server settings</h2>\n<table>\n" +
      row("Listening on", listening) + row("Discovery", facts_.discovery) +
      row("Configuration file", facts_.config_file.empty() ? "(none)" : facts_.config_file) +
      "</table>\n<p>This camera has no settings of its own here: binning, subframe, cooler and "
      "exposures are the client's to choose. <a href=\"/setup\">All cameras</a></p>\n";
  // The device name is passed as plain text, since page() escapes the title itself.
  return html_response(page(device.name(), body));
}

}  // namespace zanalpaca
