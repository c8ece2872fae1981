// x_session: a connection to the X display named by DISPLAY, for the
// platform units that stand in for the Mac's input, capture and activity
// facilities on Linux.
//
// Xlib ends the process when a connection breaks or the server answers a
// request with an error, unless told otherwise. Connections made here never
// end the process: a broken one only reports itself dead (every later call
// on it is a no-op), and protocol errors are counted for the thread that
// waits for them, so `sync` can say whether the requests since the last
// sync went through.
//
// Thread rules: a Connection belongs to one thread at a time; open() may be
// called from any thread. Openings are serialised: see opening().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"

typedef struct _XDisplay Display;

namespace kivo_assist::x_session {

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  bool dead() const { return dead_.load(); }
  // Reads what the server sent meanwhile: false once the connection is
  // found broken, or when DISPLAY now names another display than the one
  // this connection was opened for.
  bool alive();
  // Waits until the server has handled every request so far. Error "display
  // connection lost", or "display refused a request ({code})" when one of
  // them failed.
  Result<void> sync();

 private:
  friend std::unique_ptr<Connection> open();
  explicit Connection(Display* display);
  static void on_lost(Display*, void* self);
  bool server_gone();

  Display* display_;
  std::string name_;  // DISPLAY when opened
  std::atomic<bool> dead_{false};
};

// Held while a display connection is being opened, by Xlib or XCB alike:
// both read the X authority file through libXau, which keeps the file's name
// in one buffer for the whole process, so two openings on two threads at
// once would write it together. open() takes it; code that connects with
// XCB itself takes it around xcb_connect.
std::unique_lock<std::mutex> opening();

// Null when the display cannot be opened.
std::unique_ptr<Connection> open();

// Does the display (opened as `c`) offer XTest?
bool has_xtest(const Connection& c);

}  // namespace kivo_assist::x_session
