// An X display that answers RandR's questions as servers other than Xvfb
// do: a proxy on a TCP port of this machine in front of the private display
// DISPLAY names (see xvfb.hpp), passing every byte through but for the
// RandR requests it rewrites on their way to the server:
//
//   Randr14:        the version asked for is lowered to 1.4, and every
//                   request added since (GetMonitors, SetMonitor, ...) is
//                   sent as one the server does not know, so that it fails
//                   as it would on a server older than RandR 1.5;
//   EveryMonitor:   GetMonitors asks for every monitor, those of size 0
//                   among them, as a server that lists them all answers.
//
//   auto proxy = testing::RandrProxy::start(testing::RandrProxy::Randr14);
//   ASSERT_TRUE(proxy);
//   ... DISPLAY is "127.0.0.1:N", the proxy's ...
//
// Dropping it puts DISPLAY back, stops taking connections, ends those it
// carries and waits for its threads.
//
// Thread rules: start and drop it on the test's thread, with no other
// thread reading DISPLAY meanwhile; its own threads touch nothing else.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

namespace kivo_assist::testing {

class RandrProxy {
 public:
  enum Lie { Randr14, EveryMonitor };

  static std::unique_ptr<RandrProxy> start(Lie lie) {
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':') return nullptr;
    std::string number(display + 1);
    number = number.substr(0, number.find('.'));
    std::unique_ptr<RandrProxy> p(new RandrProxy(lie, "/tmp/.X11-unix/X" + number, display));
    if (!p->randr_major()) return nullptr;
    p->listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p->listen_ < 0) return nullptr;
    // Display numbers far above those Xvfb picks for itself.
    for (int n = 300; n < 400 && p->number_ < 0; ++n) {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      if (bind(p->listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) p->number_ = n;
    }
    if (p->number_ < 0 || listen(p->listen_, 16) != 0) return nullptr;
    p->stop_ = eventfd(0, EFD_CLOEXEC);
    if (p->stop_ < 0) return nullptr;
    p->accepting_ = std::thread([raw = p.get()] { raw->accept_all(); });
    setenv("DISPLAY", ("127.0.0.1:" + std::to_string(p->number_)).c_str(), 1);
    return p;
  }

  ~RandrProxy() {
    setenv("DISPLAY", saved_.c_str(), 1);
    if (stop_ >= 0) {
      std::uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
    }
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : carrying_) t.join();
    if (listen_ >= 0) close(listen_);
    if (stop_ >= 0) close(stop_);
  }
  RandrProxy(const RandrProxy&) = delete;
  RandrProxy& operator=(const RandrProxy&) = delete;

 private:
  RandrProxy(Lie lie, std::string server, std::string saved)
      : lie_(lie), server_(std::move(server)), saved_(std::move(saved)) {}

  // RandR's major opcode on the server; false without RandR.
  bool randr_major() {
    xcb_connection_t* c = xcb_connect(saved_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    auto cookie = xcb_query_extension(c, 5, "RANDR");
    xcb_query_extension_reply_t* ext = xcb_query_extension_reply(c, cookie, nullptr);
    bool present = ext && ext->present;
    if (present) major_ = ext->major_opcode;
    std::free(ext);
    xcb_disconnect(c);
    return present;
  }

  void accept_all() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un at{};
      at.sun_family = AF_UNIX;
      std::strncpy(at.sun_path, server_.c_str(), sizeof at.sun_path - 1);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (server >= 0) close(server);
        close(client);
        continue;
      }
      carrying_.emplace_back([this, client, server] { carry(client, server); });
    }
  }

  static bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // One client's connection, both ways, until either side or the proxy
  // ends it.
  void carry(int client, int server) {
    std::vector<std::uint8_t> pending;  // the client's bytes not yet sent on
    bool set_up = false;
    bool little = true;
    std::uint8_t buf[65536];
    for (bool open = true; open;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) break;
      if (fds[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        open = n > 0 && send_all(client, buf, static_cast<std::size_t>(n));
      }
      if (open && fds[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        open = n > 0;
        if (open) pending.insert(pending.end(), buf, buf + n);
        // Whole messages only: the setup, then request after request.
        for (std::size_t whole; open && (whole = next_message(pending, set_up, little)) > 0;) {
          if (set_up) rewrite(pending.data(), whole, little);
          set_up = true;
          open = send_all(server, pending.data(), whole);
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        }
      }
    }
    close(client);
    close(server);
  }

  static std::uint32_t get(const std::uint8_t* p, int size, bool little) {
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[little ? i : size - 1 - i]) << (8 * i);
    return v;
  }
  static void put(std::uint8_t* p, int size, bool little, std::uint32_t v) {
    for (int i = 0; i < size; ++i) p[little ? i : size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // The length of the first whole message in `b`; 0 while it is still
  // coming.
  static std::size_t next_message(const std::vector<std::uint8_t>& b, bool set_up, bool& little) {
    auto pad = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    if (!set_up) {
      if (b.size() < 12) return 0;
      little = b[0] == 'l';
      std::size_t n = 12 + pad(get(&b[6], 2, little)) + pad(get(&b[8], 2, little));
      return b.size() >= n ? n : 0;
    }
    if (b.size() < 4) return 0;
    std::size_t units = get(&b[2], 2, little);
    if (units == 0) {  // BIG-REQUESTS: the length follows the header
      if (b.size() < 8) return 0;
      units = get(&b[4], 4, little);
    }
    std::size_t n = units * 4;
    return n >= 4 && b.size() >= n ? n : 0;
  }

  void rewrite(std::uint8_t* r, std::size_t n, bool little) {
    if (r[0] != major_) return;
    const std::size_t body = get(&r[2], 2, little) == 0 ? 8 : 4;  // where the fields begin
    const std::uint8_t minor = r[1];
    constexpr std::uint8_t kQueryVersion = 0, kGetMonitors = 42;
    if (lie_ == Randr14) {
      if (minor == kQueryVersion && n >= body + 8) {
        std::uint32_t major = get(&r[body], 4, little), asked = get(&r[body + 4], 4, little);
        if (major > 1 || (major == 1 && asked > 4)) {
          put(&r[body], 4, little, 1);
          put(&r[body + 4], 4, little, 4);
        }
      } else if (minor >= kGetMonitors) {
        r[1] = 255;  // no such request: BadRequest, as from an older server
      }
    } else if (minor == kGetMonitors && n >= body + 5) {
      r[body + 4] = 0;  // get_active: no, every monitor
    }
  }

  Lie lie_;
  std::string server_;  // the real display's socket
  std::string saved_;   // DISPLAY before
  std::uint8_t major_ = 0;
  int listen_ = -1;
  int stop_ = -1;
  int number_ = -1;
  std::thread accepting_;
  std::vector<std::thread> carrying_;  // touched by the accepting thread only, until it is joined
};

}  // namespace kivo_assist::testing
