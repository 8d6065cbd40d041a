// SPDX-License-Identifier: MIT
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "log.hpp"

namespace zanalpaca {
namespace {

using Clock = std::chrono::steady_clock;
// A time no clock reading gets past, so the watchdog's test `deadline < now` is false for it
// without a special case.
constexpr int64_t kNoDeadline = INT64_MAX;

// Taken from the steady clock, so that setting the system time neither cuts off a request nor
// prolongs it.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One connection, as the watchdog sees it. It keeps a duplicate of the
// socket, so that shutting it down never reaches a socket that a later
// connection got under the same number.
struct Watch {
  // -1 when there is no duplicate; such a Watch is not put in the watchdog's set.
  int socket = -1;
  // Atomic because the connection's thread sets it without the mutex while the watchdog reads it.
  std::atomic<int64_t> deadline{kNoDeadline};
};

// One request while it arrives.
struct RequestState {
  // Created by the first on_request call of a request and deleted in on_completed. The form parser
  // keeps a pointer to the whole object, so it must stay at one address until then.
  HttpRequest request;
  MHD_PostProcessor* form = nullptr;
  size_t body_bytes = 0;
  bool form_failed = false;
  bool answered = false;  // refused before its end (too large)
  // This body runs before the members are destroyed, so `request` still exists while the parser
  // that points to it is taken down.
  ~RequestState() {
    if (form) MHD_destroy_post_processor(form);
  }
};

// Null when the request has no such header; callers have to test for it.
const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// A prefix is enough, because a content type may carry parameters:
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches too. A null text matches nothing.
bool starts_with_case(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Repeated names stay separate entries, in the order sent; a name without a value gets an empty
// one. MHD_YES asks for the next field.
enum MHD_Result collect_field(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  static_cast<Fields*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// The form parser hands a long value over in pieces: `offset` > 0 continues
// the field before.
enum MHD_Result collect_form_field(void* cls, enum MHD_ValueKind, const char* key, const char*,
                                   const char*, const char*, const char* data, uint64_t offset,
                                   size_t size) {
  // `cls` is the RequestState here, not the Fields that collect_field gets. A value "abcdef" may
  // come as "abcd" at offset 0 and "ef" at offset 4: the first call adds the field, the second
  // appends to it. The test for an empty form keeps back() valid.
  auto& form = static_cast<RequestState*>(cls)->request.form;
  if (!key || !*key) return MHD_YES;
  if (offset == 0 || form.empty()) form.emplace_back(key, "");
  if (data) form.back().second.append(data, size);
  return MHD_YES;
}

// Runs on the connection's thread while the response is sent, after the handler has returned. A
// negative count from the source becomes the library's end-of-stream mark.
ssize_t read_source(void* cls, uint64_t position, char* buffer, size_t max) {
  auto& source = *static_cast<std::shared_ptr<BodySource>*>(cls);
  const long n = source->read(position, buffer, max);
  if (n < 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return n;
}

// Called by the library when the response is released; drops the reference that queue() took for
// it.
void free_source(void* cls) { delete static_cast<std::shared_ptr<BodySource>*>(cls); }

// Bytes handed to MHD per step of a streamed body: large enough that a
// frame goes out in few system calls, small enough per connection.
constexpr size_t kStreamBlock = 256 * 1024;

// Turns a handler's response into a library response and queues it. Sending happens after this
// returns, when the caller's HttpResponse is already gone, so the library gets either a copy of
// the body or a reference of its own to the source.
enum MHD_Result queue(MHD_Connection* connection, const HttpResponse& response) {
  MHD_Response* r = nullptr;
  if (response.source) {
    auto* cls = new std::shared_ptr<BodySource>(response.source);
    const uint64_t size = response.source->size();
    // A known size is announced to the client, and the source must then deliver exactly that many
    // bytes; a body of unknown size ends when read() returns -1.
    r = MHD_create_response_from_callback(
        size == BodySource::kUnknownSize ? MHD_SIZE_UNKNOWN : size, kStreamBlock, read_source, cls,
        free_source);
    // Without a response the library never calls free_source, so the reference is released here.
    if (!r) delete cls;
  } else {
    r = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  // MHD_NO makes the library close the connection without an answer.
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  const enum MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
  // Gives up only this function's reference; a queued response is kept by the connection until it
  // is sent. Needed as well when queueing failed.
  MHD_destroy_response(r);
  return result;
}

// Text for messages only: "?" stands for an address that is not known or is of another family.
std::string peer_text(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// The Watch that on_connection stored for this connection, or null if there is none.
Watch* watch_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Watch*>(info->socket_context) : nullptr;
}

// Messages longer than 511 characters are cut. Line ends are stripped before the text goes to
// log_line.
void log_from_library(void*, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  log_line("http: " + std::string(text));
}

}  // namespace

// What the library's callbacks and the watchdog share; the callbacks receive it as `cls`.
// `handler` and `limits` are set before any thread starts and only read afterwards, `mutex` guards
// `watches` and `stopping`. The daemons hold a plain pointer to it, so it must outlive them, which
// stop() ensures.
struct HttpServer::Shared {
  HttpHandler handler;
  HttpLimits limits;

  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_set<Watch*> watches;
  bool stopping = false;
  std::thread watchdog;

  // Widened before the multiplication: 10 seconds are 10,000,000,000 ns, more than 32 bits hold.
  int64_t request_window_ns() const { return int64_t{limits.request_seconds} * 1'000'000'000; }

  // Ends the connections whose request has not arrived in time. Their
  // threads are blocked reading; a shut-down socket ends that read.
  void watch_deadlines() {
    // Held during the whole sweep and released only while waiting. on_connection needs the same
    // mutex to remove a Watch, so none can be deleted while the loop below looks at it.
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      // Sets the precision: a late request is cut off up to about 100 ms after its deadline. An
      // early wake-up merely causes an extra sweep.
      wake.wait_for(lock, std::chrono::milliseconds(100));
      const int64_t now = now_ns();
      for (Watch* w : watches) {
        if (w->deadline.load() < now) {
          // Cleared so that the next sweeps do not shut the same socket down again.
          w->deadline = kNoDeadline;
          ::shutdown(w->socket, SHUT_RDWR);
        }
      }
    }
  }

  // Runs once when a connection starts and once when it closes, and owns the Watch in between
  // through `socket_context`.
  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            enum MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Shared*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* w = new Watch;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      // The duplicate refers to the same connection, so shutdown() on it also ends a read on the
      // library's descriptor. It has to be closed separately, below.
      w->socket = info ? fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
      w->deadline = now_ns() + self->request_window_ns();
      *socket_context = w;
      std::lock_guard<std::mutex> lock(self->mutex);
      if (w->socket >= 0) self->watches.insert(w);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* w = static_cast<Watch*>(*socket_context);
      if (!w) return;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        // Removed first, closed second, deleted last: the watchdog must not find a Watch whose
        // descriptor number is free for reuse or whose memory is gone. Erasing one that was never
        // inserted does nothing.
        self->watches.erase(w);
      }
      if (w->socket >= 0) ::close(w->socket);
      delete w;
      *socket_context = nullptr;
    }
  }

  // Called when a request is over, whether answered or broken off, so the RequestState is freed
  // here and nowhere else.
  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           enum MHD_RequestTerminationCode) {
    auto* self = static_cast<Shared*>(cls);
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
    // The next request of a kept-alive connection has its own time.
    if (Watch* w = watch_of(connection)) w->deadline = now_ns() + self->request_window_ns();
  }

  // The library calls this several times per request: first with the headers only, where
  // `*con_cls` is null, then once for each piece of the body, and last with a size of 0, where the
  // handler runs. `*con_cls` carries the RequestState from call to call.
  static enum MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                                    const char* method, const char*, const char* upload_data,
                                    size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<Shared*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (!state) {
      state = new RequestState;
      *con_cls = state;
      return self->begin(connection, url, method, *state);
    }
    if (*upload_data_size > 0) {
      // Setting the size to 0 reports the piece as consumed. It comes before every return, since
      // the library would otherwise offer the same bytes again.
      const size_t size = *upload_data_size;
      *upload_data_size = 0;
      if (state->answered) return MHD_YES;
      // Counts what really arrives, which also covers a chunked body that announced no length.
      state->body_bytes += size;
      if (state->body_bytes > self->limits.body_bytes)
        return self->refuse_large(connection, *state);
      if (state->form) {
        if (MHD_post_process(state->form, upload_data, size) != MHD_YES) state->form_failed = true;
      } else if (state->request.unreadable_body.empty()) {
        // Only noted here; the handler still runs and can give its own answer. A request without
        // body bytes never gets this mark.
        state->request.unreadable_body = "a body that is not application/x-www-form-urlencoded";
      }
      return MHD_YES;
    }
    // A refused request already has its response and must not reach the handler.
    if (state->answered) return MHD_YES;
    // The request is complete, so the handler may take longer than the request window.
    // on_completed sets the next deadline.
    if (Watch* w = watch_of(connection)) w->deadline = kNoDeadline;
    // The form parser keeps a last field whose value is empty ("Parameters=")
    // until more data follows; a field separator ends it.
    if (state->form && state->body_bytes > 0 && MHD_post_process(state->form, "&", 1) != MHD_YES)
      state->form_failed = true;
    // Comes last and so replaces the note about another content type, which is also set when the
    // parser could not be created.
    if (state->form_failed) state->request.unreadable_body = "a form body that cannot be read";
    HttpResponse response;
    // A std::exception must not unwind through the C library that called this method, so it is
    // logged and answered with 500.
    try {
      response = self->handler(state->request);
    } catch (const std::exception& e) {
      log_line("internal error on " + state->request.method + " " + state->request.path + ": " +
               e.what());
      response = HttpResponse::text(500, std::string("internal server error: ") + e.what());
    }
    return queue(connection, response);
  }

  // Handles the first call of a request: copies what the headers tell, refuses a body announced as
  // too large before it is read, and prepares the form parser.
  enum MHD_Result begin(MHD_Connection* connection, const char* url, const char* method,
                        RequestState& state) {
    HttpRequest& r = state.request;
    // The library leaves out the body of a response to HEAD by itself, so the handler need not
    // tell the two apart.
    r.method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
    r.path = url ? url : "";
    r.peer = peer_text(connection);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_field, &r.query);
    if (const char* accept = header(connection, MHD_HTTP_HEADER_ACCEPT)) r.accept = accept;
    if (const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      // strtoull sets errno only on failure, so an old value must be cleared to recognise a number
      // too large for 64 bits. With a limit of 16384, a length of 16384 passes and 16385 is
      // refused.
      errno = 0;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(length, &end, 10);
      if (errno != 0 || n > limits.body_bytes) return refuse_large(connection, state);
    }
    if (starts_with_case(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE),
                         MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) {
      state.form = MHD_create_post_processor(connection, 4096, collect_form_field, &state);
      if (!state.form) state.form_failed = true;
    }
    return MHD_YES;
  }

  // Marks the request as answered so that later calls for it neither parse its body nor run the
  // handler.
  enum MHD_Result refuse_large(MHD_Connection* connection, RequestState& state) {
    state.answered = true;
    return queue(connection,
                 HttpResponse::text(413, "request body larger than " +
                                             std::to_string(limits.body_bytes) + " bytes\n"));
  }
};

// The body always ends in a newline; an empty message becomes a single one.
HttpResponse HttpResponse::text(int status, std::string message) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(message);
  if (response.body.empty() || response.body.back() != '\n') response.body += '\n';
  return response;
}

// The watchdog starts last, when the limits are in place. It captures the Shared object, not the
// server, and runs until stop() joins it.
HttpServer::HttpServer(HttpHandler handler, HttpLimits limits) : shared_(new Shared) {
  shared_->handler = std::move(handler);
  shared_->limits = limits;
  shared_->watchdog = std::thread([s = shared_.get()] { s->watch_deadlines(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const ListenAddress& where, uint16_t port) {
  const int family = where.address.ss_family;
  sockaddr_storage address = where.address;
  // After the first success port_ wins over the argument: if port 0 led to 40001, later addresses
  // are bound to 40001 too.
  const uint16_t wanted = port_ ? port_ : port;
  if (family == AF_INET)
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(wanted);
  else
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(wanted);

  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("cannot listen on " + where.text + ": " + std::strerror(errno));
  const int on = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // "::" also takes IPv4 clients; a given IPv6 address only its own.
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    const int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr) ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), where.length) != 0 ||
      ::listen(fd, 64) != 0) {
    // Saved because close() may change errno before the message is built.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + where.text + " port " + std::to_string(wanted) +
                             ": " + std::strerror(error));
  }
  // With port 0 the system picks the number in bind(), so it has to be asked for.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  const uint16_t bound_port =
      ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                              : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);

  const HttpLimits& l = shared_->limits;
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  // The port argument 0 is unused because a bound socket is passed in. The options are variadic
  // and not converted: the memory limit must be a size_t, the counts and the timeout unsigned.
  // With the default limits the memory per connection is 16 KiB + 16 KiB = 32 KiB.
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Shared::on_request, shared_.get(), MHD_OPTION_EXTERNAL_LOGGER,
      log_from_library, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      l.header_bytes + 16 * 1024, MHD_OPTION_CONNECTION_LIMIT, l.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, l.connections_per_address, MHD_OPTION_CONNECTION_TIMEOUT,
      l.request_seconds, MHD_OPTION_NOTIFY_CONNECTION, &Shared::on_connection, shared_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Shared::on_completed, shared_.get(), MHD_OPTION_END);
  if (!daemon) {
    ::close(fd);
    throw std::runtime_error("cannot serve HTTP on " + where.text);
  }
  // The daemon now owns the socket. port_ changes only here, so a failed listen leaves the port as
  // it was.
  daemons_.push_back(daemon);
  port_ = bound_port;
}

// The daemons go first: stopping one waits for its connection threads, whose last callbacks still
// use Shared. Only then is the watchdog ended. A second call finds no daemons and no joinable
// thread, so the destructor may follow an explicit stop().
void HttpServer::stop() noexcept {
  for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
  daemons_.clear();
  if (shared_ && shared_->watchdog.joinable()) {
    {
      // Under the mutex the flag cannot change between the watchdog's test and its wait, so the
      // notification is not missed.
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
    shared_->watchdog.join();
  }
}

}  // namespace zanalpaca
