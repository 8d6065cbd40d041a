// SPDX-License-Identifier: MIT
// The HTTP side of the server, on libmicrohttpd: one thread per connection
// (a handler that waits for a camera holds up only its own client), and
// every request bounded in size and in time, so that a slow or hostile
// client can neither stall the others nor exhaust memory.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace zanalpaca {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "PUT", ...; HEAD arrives as "GET"
  std::string path;    // without the query string, percent-decoded
  Fields query;        // query-string fields, names as sent
  Fields form;         // fields of an application/x-www-form-urlencoded body
  // The request had a body that is not a form: what the body was.
  std::string unreadable_body;
  std::string accept;  // the Accept header
  std::string peer;    // the client's address, for messages
};

// A body produced while it is sent: `read` fills `buffer` with up to `max`
// bytes from `position` on and returns how many, or -1 at the end (only a
// body of unknown size ends so).
class BodySource {
 public:
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  virtual long read(uint64_t position, char* buffer, size_t max) = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // When set, the body comes from here instead.
  std::shared_ptr<BodySource> source;

  static HttpResponse text(int status, std::string message);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpLimits {
  // Bytes of a request's header block (request line and headers).
  size_t header_bytes = 16 * 1024;
  // Bytes of a request body: Alpaca's form bodies are a few short fields.
  size_t body_bytes = 16 * 1024;
  // Seconds from a connection's start (or the end of its previous response)
  // to the last byte of the request; also the longest silence while a
  // response is sent. A client that trickles its request is cut off then.
  unsigned request_seconds = 10;
  unsigned connections = 64;
  unsigned connections_per_address = 16;
};

// One listening address: family, address and port, as the socket API has it.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // as the user wrote it, e.g. "127.0.0.1" or "::"
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `where` at `port` (0: a free port, then the same one for every
  // later address). Throws std::runtime_error saying why it cannot.
  void listen(const ListenAddress& where, uint16_t port);
  // The port listened on; 0 before the first listen.
  uint16_t port() const noexcept { return port_; }
  // Stops listening, ends every connection and waits for their threads.
  void stop() noexcept;

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
  std::vector<MHD_Daemon*> daemons_;
  uint16_t port_ = 0;
};

}  // namespace zanalpaca
