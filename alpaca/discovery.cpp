// SPDX-License-Identifier: MIT
#include "discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "alpaca_protocol.hpp"
#include "log.hpp"

namespace zanalpaca {
namespace {

// Answers Alpaca discovery datagrams over IPv4 and IPv6 with the HTTP port, and stays silent when
// the HTTP server could not be reached at an address the answer can come from. The constructor
// opens a socket per family, joins the multicast groups and then starts a thread that polls both
// sockets and an eventfd. Each datagram passes through receive, which notes where it arrived,
// answer_from, which picks a source address among the listening ones, and send_answer. The
// descriptors are shared by the object and its thread, so the destructor wakes and joins the
// thread before closing them.
constexpr size_t kMessageSize = sizeof kDiscoveryMessage - 1;

// Compares the address alone, not port or scope id, so a listening address with a port still
// equals an interface address without one. Two addresses of the same family other than AF_INET are
// read as IPv6.
bool same_address(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

bool is_wildcard(const ListenAddress& l) {
  if (l.address.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(l.address).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(l.address).sin6_addr);
}

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
}

// The machine's own addresses, with the interface each is on.
struct LocalAddress {
  sockaddr_storage address{};
  unsigned interface = 0;
};

// An interface with several addresses gives one entry for each, all with the same index. If the
// system's list cannot be read the result is empty, and answer_from can then match only by the
// address the request reached.
std::vector<LocalAddress> local_addresses() {
  std::vector<LocalAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface with a null address, so that test has to come before the
    // family is read.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    LocalAddress local;
    std::memcpy(&local.address, i->ifa_addr,
                i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    local.interface = if_nametoindex(i->ifa_name);
    found.push_back(local);
  }
  freeifaddrs(list);
  return found;
}

int open_socket(int family, uint16_t port) {
  // Non-blocking, because answer() keeps reading until recvmsg has nothing left; a blocking socket
  // would hold the thread there and keep it from seeing the wake-up.
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Both options have to be set before bind; they allow another program that sets them too to
  // share the discovery port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET) {
    // Makes the kernel attach the arrival interface and local address to each datagram, which
    // receive() reads from the control data.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // Without this the socket bound to :: could also take IPv4 datagrams and show their senders as
    // mapped IPv6 addresses, while answer_from chooses by the sender's family.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0) {
    // close() may overwrite errno, and the constructor reads it after this function returns to
    // report why the port could not be opened.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A datagram with the local end it reached.
struct Received {
  char data[64];
  ssize_t size = 0;
  sockaddr_storage sender{};
  // Holds the room available before recvmsg and the sender's real length afterwards, which sendto
  // needs.
  socklen_t sender_length = sizeof(sockaddr_storage);
  sockaddr_storage local{};  // where the kernel would answer from (IPv4); the destination (IPv6)
  unsigned interface = 0;
};

// Returns false on any recvmsg error, including an empty queue. If no packet information comes
// with the datagram, local keeps family 0 and interface stays 0, so r has to be freshly
// initialised.
bool receive(int fd, Received& r) {
  iovec io{r.data, sizeof r.data};
  alignas(cmsghdr) char control[256];
  msghdr m{};
  m.msg_name = &r.sender;
  m.msg_namelen = r.sender_length;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  r.size = recvmsg(fd, &m, 0);
  if (r.size < 0) return false;
  r.sender_length = m.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      auto& local = reinterpret_cast<sockaddr_in&>(r.local);
      local.sin_family = AF_INET;
      local.sin_addr = info.ipi_spec_dst;
      r.interface = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      auto& local = reinterpret_cast<sockaddr_in6&>(r.local);
      local.sin6_family = AF_INET6;
      local.sin6_addr = info.ipi6_addr;
      r.interface = info.ipi6_ifindex;
    }
  }
  return true;
}

// The address to answer from, or nothing when the HTTP port cannot be
// reached through any address the answer could come from.
std::optional<sockaddr_storage> answer_from(const std::vector<ListenAddress>& listening,
                                            const Received& r) {
  const int family = r.sender.ss_family;
  const auto* sender = reinterpret_cast<const sockaddr*>(&r.sender);
  const auto* local = reinterpret_cast<const sockaddr*>(&r.local);
  for (const ListenAddress& l : listening) {
    if (!is_wildcard(l)) continue;
    // "::" takes IPv4 clients too; the kernel picks the answering address.
    if (l.address.ss_family == family || l.address.ss_family == AF_INET6) {
      sockaddr_storage any{};
      any.ss_family = static_cast<sa_family_t>(family);
      return any;
    }
  }
  const std::vector<LocalAddress> locals = local_addresses();
  // An address listened on that the request reached, or one on the
  // interface it came in by.
  for (const ListenAddress& l : listening) {
    if (l.address.ss_family != family) continue;
    const auto* a = reinterpret_cast<const sockaddr*>(&l.address);
    // The first listening address that passes either test wins. A multicast IPv6 request has the
    // group as its destination, so only the interface test below can match it; loopback addresses
    // are kept out of that test and left for local senders.
    if (local->sa_family == family && same_address(a, local)) return l.address;
    for (const LocalAddress& mine : locals)
      if (mine.interface == r.interface && !is_loopback(a) &&
          same_address(reinterpret_cast<const sockaddr*>(&mine.address), a))
        return l.address;
  }
  // A client on this machine reaches a loopback address.
  bool sender_is_local = is_loopback(sender);
  for (const LocalAddress& mine : locals)
    if (same_address(reinterpret_cast<const sockaddr*>(&mine.address), sender))
      sender_is_local = true;
  if (sender_is_local)
    for (const ListenAddress& l : listening)
      if (l.address.ss_family == family &&
          is_loopback(reinterpret_cast<const sockaddr*>(&l.address)))
        return l.address;
  return std::nullopt;
}

// Answers from `from`: the discovery socket when the kernel may choose the
// address, else a socket bound to it (a loopback address answering a
// link-local sender cannot be named as the source on that link's socket).
void send_answer(int fd, const Received& r, const sockaddr_storage& from, const std::string& text) {
  const bool any =
      from.ss_family == AF_INET
          ? reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr == htonl(INADDR_ANY)
          : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr);
  int out = fd;
  if (!any) {
    out = ::socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Only the port is cleared in the copy, so the kernel picks a free one; an IPv6 scope id is
    // kept, since binding a link-local address needs it.
    sockaddr_storage source = from;
    socklen_t length = sizeof(sockaddr_in);
    if (from.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(source).sin_port = 0;
    } else {
      reinterpret_cast<sockaddr_in6&>(source).sin6_port = 0;
      length = sizeof(sockaddr_in6);
    }
    if (out < 0 || ::bind(out, reinterpret_cast<sockaddr*>(&source), length) != 0) {
      log_line(std::string("discovery: cannot answer: ") + std::strerror(errno));
      if (out >= 0) ::close(out);
      return;
    }
  }
  if (sendto(out, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&r.sender),
             r.sender_length) < 0)
    log_line(std::string("discovery: cannot answer: ") + std::strerror(errno));
  // Closes only the socket made for this answer; fd belongs to the Discovery object and goes on
  // receiving.
  if (out != fd) ::close(out);
}

}  // namespace

Discovery::Discovery(uint16_t discovery_port, uint16_t http_port,
                     std::vector<ListenAddress> listening)
    : http_port_(http_port), listening_(std::move(listening)) {
  ipv4_ = open_socket(AF_INET, discovery_port);
  const int ipv4_error = errno;
  ipv6_ = open_socket(AF_INET6, discovery_port);
  const int ipv6_error = errno;
  // One working family is enough; the constructor throws only when both sockets failed.
  if (ipv4_ < 0 && ipv6_ < 0)
    throw std::runtime_error("cannot open the discovery port " + std::to_string(discovery_port) +
                             ": " + std::strerror(ipv4_error));
  if (ipv4_ < 0)
    log_line("discovery: no IPv4 broadcasts (" + std::string(std::strerror(ipv4_error)) + ")");
  if (ipv6_ < 0)
    log_line("discovery: no IPv6 multicast (" + std::string(std::strerror(ipv6_error)) + ")");
  // Runs before the thread starts; afterwards only the thread calls it, so joined_ needs no lock.
  join_groups();
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

Discovery::~Discovery() {
  const uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {ipv4_, ipv6_, wake_})
    if (fd >= 0) ::close(fd);
}

// Joins the discovery group on every multicast interface that is up and
// not joined yet: interfaces that come up later (a network that starts
// after the server) are joined on the next round.
void Discovery::join_groups() {
  if (ipv6_ < 0) return;
  in6_addr group{};
  inet_pton(AF_INET6, kDiscoveryGroup, &group);
  std::vector<unsigned> up;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    // The list has an entry per address, so the same interface can turn up several times; index 0
    // means the name no longer resolves.
    if (index && std::find(up.begin(), up.end(), index) == up.end()) up.push_back(index);
  }
  freeifaddrs(list);
  // An interface that went away leaves the group with it.
  joined_.erase(
      std::remove_if(joined_.begin(), joined_.end(),
                     [&](unsigned j) { return std::find(up.begin(), up.end(), j) == up.end(); }),
      joined_.end());
  // With 2 and 3 joined and 2 and 4 now up, 3 has been dropped above and only 4 is joined here.
  for (unsigned index : up) {
    if (std::find(joined_.begin(), joined_.end(), index) != joined_.end()) continue;
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = group;
    request.ipv6mr_interface = index;
    // EADDRINUSE means the socket is already in the group on that interface, so it is recorded as
    // joined. After any other error the index stays out and the next round tries again.
    if (setsockopt(ipv6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0 ||
        errno == EADDRINUSE)
      joined_.push_back(index);
  }
}

void Discovery::run() {
  using Clock = std::chrono::steady_clock;
  auto next_join = Clock::now() + std::chrono::seconds(30);
  while (true) {
    // poll skips negative descriptors, so a family whose socket did not open needs no special
    // case.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {ipv4_, POLLIN, 0}, {ipv6_, POLLIN, 0}};
    // The five-second limit lets the join check run on a quiet network, so a round falls due after
    // 30 seconds and starts at most about five seconds later.
    const int ready = poll(fds, 3, 5000);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) answer(ipv4_);
    if (fds[2].revents & POLLIN) answer(ipv6_);
    if (Clock::now() >= next_join) {
      join_groups();
      next_join = Clock::now() + std::chrono::seconds(30);
    }
  }
}

void Discovery::answer(int fd) {
  Received r;
  while (receive(fd, r)) {
    // The length is tested first so that memcmp reads only received bytes. Only the start has to
    // match; a longer datagram is answered too.
    if (r.size >= static_cast<ssize_t>(kMessageSize) &&
        std::memcmp(r.data, kDiscoveryMessage, kMessageSize) == 0)
      if (auto from = answer_from(listening_, r))
        send_answer(fd, r, *from, dump(Json{{"AlpacaPort", http_port_}}));
    // Restores the full sender length and clears the local address and interface, so the next
    // datagram cannot inherit them.
    r = Received{};
  }
}

}  // namespace zanalpaca
