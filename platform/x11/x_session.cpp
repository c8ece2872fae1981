#include "x11/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>

namespace kivo_assist::x_session {
namespace {

thread_local int last_error = 0;

int note_error(Display*, XErrorEvent* event) {
  last_error = event->error_code;
  return 0;
}

// Called before the exit handler; the default one prints and gives up.
int quiet_loss(Display*) { return 0; }

void set_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(note_error);
    XSetIOErrorHandler(quiet_loss);
  });
}

}  // namespace

Connection::Connection(Display* display) : display_(display) {
  if (const char* name = std::getenv("DISPLAY")) name_ = name;
  XSetIOErrorExitHandler(display_, &Connection::on_lost, this);
}

Connection::~Connection() {
  // Closing a connection whose server has gone can wait forever inside
  // Xlib; such a connection is left as it is.
  if (display_ && !server_gone()) XCloseDisplay(display_);
}

bool Connection::server_gone() {
  if (dead()) return true;
  // A server that went away leaves the end of the stream (or a reset) on
  // the socket; Xlib would only notice on the next request.
  int fd = ConnectionNumber(display_);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    char c;
    if ((p.revents & (POLLHUP | POLLERR)) || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) dead_.store(true);
  }
  return dead();
}

void Connection::on_lost(Display*, void* self) { static_cast<Connection*>(self)->dead_.store(true); }

bool Connection::alive() {
  const char* name = std::getenv("DISPLAY");
  if (name_ != (name ? name : "")) return false;
  return !server_gone();
}

Result<void> Connection::sync() {
  if (dead()) return fail("display connection lost");
  last_error = 0;
  XSync(display_, False);
  if (dead()) return fail("display connection lost");
  if (last_error != 0) return fail("display refused a request (" + std::to_string(last_error) + ")");
  return ok();
}

std::unique_lock<std::mutex> opening() {
  static std::mutex one_at_a_time;
  return std::unique_lock(one_at_a_time);
}

std::unique_ptr<Connection> open() {
  set_handlers_once();
  Display* display = [] {
    auto hold = opening();
    return XOpenDisplay(nullptr);
  }();
  if (!display) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

bool has_xtest(const Connection& c) {
  if (c.dead()) return false;
  int event_base, error_base, major, minor;
  return XTestQueryExtension(c.get(), &event_base, &error_base, &major, &minor);
}

}  // namespace kivo_assist::x_session
