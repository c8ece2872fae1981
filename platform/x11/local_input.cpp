#include "x11/local_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "x11/x_session.hpp"

namespace kivo_assist::local_input {
namespace {

class XWatch final : public Watch {
 public:
  XWatch(std::unique_ptr<x_session::Connection> conn, int stop_fd, std::function<void()> on_input)
      : conn_(std::move(conn)), stop_fd_(stop_fd), on_input_(std::move(on_input)) {
    ours_ = agent_devices(conn_->get());
    thread_ = std::thread([this] { run(); });
  }
  ~XWatch() override {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(stop_fd_);
  }

 private:
  void run() {
    Display* d = conn_->get();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      while (!conn_->dead() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || !XGetEventData(d, cookie)) continue;
        if (cookie->evtype == XI_HierarchyChanged) {
          ours_ = agent_devices(d);
        } else {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          if (!ours_.count(raw->sourceid)) on_input_();
        }
        XFreeEventData(d, cookie);
      }
      if (conn_->dead()) return;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  std::unique_ptr<x_session::Connection> conn_;
  int stop_fd_;
  std::function<void()> on_input_;
  std::set<int> ours_;
  std::thread thread_;
};

}  // namespace

std::set<int> agent_devices(Display* d) {
  std::set<int> ours;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return ours;
  // The server picks a connection's pointer when it first needs one (its
  // first XTest event, say); a pointer query makes it pick now.
  int client_pointer = 0;
  if (!XIGetClientPointer(d, None, &client_pointer)) {
    Window root = None, child = None;
    int root_x, root_y, x, y;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &mask);
    if (!XIGetClientPointer(d, None, &client_pointer)) return ours;
  }
  Atom xtest = XInternAtom(d, "XTEST Device", True);
  if (xtest == None) return ours;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  if (!info) return ours;
  // The pair: the pointer and the keyboard attached to it.
  std::set<int> pair{client_pointer};
  for (int i = 0; i < count; ++i)
    if (info[i].deviceid == client_pointer) pair.insert(info[i].attachment);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& dev = info[i];
    if ((dev.use != XISlavePointer && dev.use != XISlaveKeyboard) || !pair.count(dev.attachment)) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(d, dev.deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        type != None)
      ours.insert(dev.deviceid);
    if (data) XFree(data);
  }
  XIFreeDeviceInfo(info);
  return ours;
}

Result<std::unique_ptr<Watch>> start(std::function<void()> on_input) {
  auto conn = x_session::open();
  if (!conn) return fail("cannot open display");
  Display* d = conn->get();
  int opcode, event, error, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success)
    return fail("no XInput2 on the display");
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease})
    XISetMask(bits, type);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  unsigned char hier_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hier_bits, XI_HierarchyChanged);
  XIEventMask hier{XIAllDevices, sizeof hier_bits, hier_bits};
  XISelectEvents(d, DefaultRootWindow(d), &hier, 1);
  KA_TRY(conn->sync());
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return system_error("eventfd", errno);
  return std::unique_ptr<Watch>(new XWatch(std::move(conn), stop_fd, std::move(on_input)));
}

}  // namespace kivo_assist::local_input
