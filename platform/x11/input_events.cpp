#include "x11/input_events.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "desktop/desktop_session.hpp"
#include "x11/monitors.hpp"
#include "x11/x_session.hpp"

namespace kivo_assist::input_events {
namespace {

// The Mac's virtual key codes of the controller's key names, and the X
// keysym each stands for.
struct KeyName {
  std::uint16_t code;
  KeySym sym;
};
constexpr KeyName kKeys[] = {
    {0, XK_a},         {11, XK_b},         {8, XK_c},         {2, XK_d},           {14, XK_e},
    {3, XK_f},         {5, XK_g},          {4, XK_h},         {34, XK_i},          {38, XK_j},
    {40, XK_k},        {37, XK_l},         {46, XK_m},        {45, XK_n},          {31, XK_o},
    {35, XK_p},        {12, XK_q},         {15, XK_r},        {1, XK_s},           {17, XK_t},
    {32, XK_u},        {9, XK_v},          {13, XK_w},        {7, XK_x},           {16, XK_y},
    {6, XK_z},         {29, XK_0},         {18, XK_1},        {19, XK_2},          {20, XK_3},
    {21, XK_4},        {23, XK_5},         {22, XK_6},        {26, XK_7},          {28, XK_8},
    {25, XK_9},        {36, XK_Return},    {48, XK_Tab},      {49, XK_space},      {51, XK_BackSpace},
    {53, XK_Escape},   {57, XK_Caps_Lock}, {117, XK_Delete},  {115, XK_Home},      {119, XK_End},
    {116, XK_Prior},   {121, XK_Next},     {123, XK_Left},    {124, XK_Right},     {125, XK_Down},
    {126, XK_Up},      {122, XK_F1},       {120, XK_F2},      {99, XK_F3},         {118, XK_F4},
    {96, XK_F5},       {97, XK_F6},        {98, XK_F7},       {100, XK_F8},        {101, XK_F9},
    {109, XK_F10},     {103, XK_F11},      {111, XK_F12},
};

KeySym modifier_sym(Modifier m) {
  switch (m) {
    case Modifier::Shift: return XK_Shift_L;
    case Modifier::Command: return XK_Super_L;
    case Modifier::Control: return XK_Control_L;
    case Modifier::Option: return XK_Alt_L;
  }
  return NoSymbol;
}

unsigned x_button(Button b) {
  switch (b) {
    case Button::Left: return 1;
    case Button::Middle: return 2;
    case Button::Right: return 3;
  }
  return 1;
}

// Decodes UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > text.size()) return std::nullopt;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

KeySym keysym_of(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

// The one display connection of this process's input, shared by the Input
// and its synthesisers; reopened when it was lost.
struct Shared {
  std::mutex mu;
  std::unique_ptr<x_session::Connection> conn;

  // REQUIRES: mu held. Null when the display cannot be opened or has no
  // XTest.
  x_session::Connection* get() {
    if (conn && conn->alive()) return conn.get();
    conn = x_session::open();
    if (conn && !x_session::has_xtest(*conn)) conn.reset();
    return conn.get();
  }
};

// The default screen's main monitor, read now; nothing when the display
// cannot be read.
std::optional<monitors::Monitor> main_monitor(x_session::Connection& c) {
  auto listed = monitors::of_screen(XGetXCBConnection(c.get()), DefaultRootWindow(c.get()));
  if (listed.empty()) return std::nullopt;
  return listed.front();
}

Result<void> press(x_session::Connection& c, KeyCode code, KeyAction action) {
  if (action != KeyAction::Release) XTestFakeKeyEvent(c.get(), code, True, CurrentTime);
  if (action != KeyAction::Press) XTestFakeKeyEvent(c.get(), code, False, CurrentTime);
  return c.sync();
}

class XSynth final : public Synthesiser {
 public:
  explicit XSynth(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~XSynth() override {
    std::lock_guard lock(shared_->mu);
    if (spare_ == 0) return;
    if (auto* c = shared_->get()) unmap_spare(*c);
  }

  Result<Size> main_display_size() override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return fail("cannot open display");
    auto main = main_monitor(*c);
    if (!main) return fail("display size unknown");
    return Size{main->width, main->height};
  }

  Result<void> scroll(Axis axis, std::int32_t lines) override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return fail("cannot open display");
    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
    unsigned button = axis == Axis::Vertical ? (lines > 0 ? 5 : 4) : (lines > 0 ? 7 : 6);
    for (std::int64_t i = 0; i < std::llabs(lines); ++i) {
      XTestFakeButtonEvent(c->get(), button, True, CurrentTime);
      XTestFakeButtonEvent(c->get(), button, False, CurrentTime);
    }
    return c->sync();
  }

  Result<void> type_text(std::string_view text) override {
    auto points = code_points(text);
    if (!points) return fail("text is not UTF-8");
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return fail("cannot open display");
    Result<void> result = ok();
    for (char32_t cp : *points) {
      result = type_one(*c, keysym_of(cp));
      if (!result.ok()) break;
    }
    if (spare_ != 0) unmap_spare(*c);
    return result;
  }

  Result<void> modifier(Modifier which, KeyAction action) override { return by_sym(modifier_sym(which), action); }

  Result<void> key(std::uint16_t code, KeyAction action) override {
    auto it = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const KeyName& k) { return k.code == code; });
    if (it == std::end(kKeys)) return fail("no key for code " + std::to_string(code));
    return by_sym(it->sym, action);
  }

 private:
  Result<void> by_sym(KeySym sym, KeyAction action) {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return fail("cannot open display");
    KeyCode code = XKeysymToKeycode(c->get(), sym);
    if (code == 0) return fail(std::string("no key for ") + XKeysymToString(sym));
    return press(*c, code, action);
  }

  // Types one keysym: through the key that carries it (with Shift when it
  // sits on the second level), else through the spare key mapped to it.
  Result<void> type_one(x_session::Connection& c, KeySym sym) {
    Display* d = c.get();
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && XkbKeycodeToKeysym(d, code, 0, 0) == sym) return press(c, code, KeyAction::Click);
    if (code != 0 && XkbKeycodeToKeysym(d, code, 0, 1) == sym) {
      KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
      if (shift == 0) return fail("no key for Shift_L");
      XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      XTestFakeKeyEvent(d, shift, False, CurrentTime);
      return c.sync();
    }
    KA_TRY_ASSIGN(KeyCode spare, spare_key(c));
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, spare, 2, both, 1);
    KA_TRY(c.sync());
    return press(c, spare, KeyAction::Click);
  }

  // A key code that the keyboard map leaves without symbols.
  Result<KeyCode> spare_key(x_session::Connection& c) {
    if (spare_ != 0) return spare_;
    Display* d = c.get();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return fail("no keyboard map");
    for (int code = max; code >= min && spare_ == 0; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
      if (empty) spare_ = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (spare_ == 0) return fail("no spare key to type with");
    return spare_;
  }

  void unmap_spare(x_session::Connection& c) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(c.get(), spare_, 2, none, 1);
    (void)c.sync();
    spare_ = 0;
  }

  std::shared_ptr<Shared> shared_;
  KeyCode spare_ = 0;
};

class XLock final : public LockSwitch {
 public:
  explicit XLock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  int get(bool* on) override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    XkbStateRec state{};
    if (!c || XkbGetState(c->get(), XkbUseCoreKbd, &state) != Success) return 1;
    *on = (state.locked_mods & LockMask) != 0;
    return 0;
  }
  int set(bool on) override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c || !XkbLockModifiers(c->get(), XkbUseCoreKbd, LockMask, on ? LockMask : 0)) return 1;
    return c->sync().ok() ? 0 : 1;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class XInput final : public Input {
 public:
  void post_mouse(const MouseEvent& event, std::uint64_t) override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return;
    Display* d = c->get();
    // X reports no click count (applications count clicks themselves) and
    // its button events have no position: the pointer goes there first.
    XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(std::lround(event.x)),
                         static_cast<int>(std::lround(event.y)), CurrentTime);
    if (event.kind == MouseKind::Down || event.kind == MouseKind::Up)
      XTestFakeButtonEvent(d, x_button(event.button), event.kind == MouseKind::Down, CurrentTime);
    (void)c->sync();
  }

  Result<std::unique_ptr<Synthesiser>> synthesiser(const SynthSettings&) override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->get()) return fail("cannot open display, or it has no XTEST extension");
    return std::unique_ptr<Synthesiser>(new XSynth(shared_));
  }

  std::unique_ptr<LockSwitch> open_caps_lock(int* code) override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!c || !XkbQueryExtension(c->get(), &opcode, &event, &error, &major, &minor)) {
      *code = kNoSwitch;
      return nullptr;
    }
    *code = 0;
    return std::make_unique<XLock>(shared_);
  }

  std::optional<Point> pointer() override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return std::nullopt;
    Display* d = c->get();
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
  }

  std::optional<Rect> main_display_bounds() override {
    std::lock_guard lock(shared_->mu);
    auto* c = shared_->get();
    if (!c) return std::nullopt;
    auto main = main_monitor(*c);
    if (!main) return std::nullopt;
    return Rect{static_cast<double>(main->x), static_cast<double>(main->y), static_cast<double>(main->width),
                static_cast<double>(main->height)};
  }

  bool secure_input() override { return false; }
  Result<void> lock_session() override { return desktop_session::lock_session(); }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// ---------------------------------------------------------------------------
// The fake.

const char* word(Modifier m) {
  static constexpr const char* kWords[] = {"shift", "cmd", "ctrl", "alt"};
  return kWords[static_cast<int>(m)];
}
const char* word(KeyAction a) {
  static constexpr const char* kWords[] = {"press", "release", "click"};
  return kWords[static_cast<int>(a)];
}
const char* word(MouseKind k) {
  static constexpr const char* kWords[] = {"move", "down", "up", "drag"};
  return kWords[static_cast<int>(k)];
}
const char* word(Button b) {
  static constexpr const char* kWords[] = {"left", "right", "middle"};
  return kWords[static_cast<int>(b)];
}

}  // namespace

class RecordingSynth final : public Synthesiser {
 public:
  explicit RecordingSynth(Recording& owner) : owner_(owner) {}
  Result<Size> main_display_size() override {
    std::lock_guard lock(owner_.mu_);
    if (owner_.fail_size_) return fail("no display size");
    return owner_.display_;
  }
  Result<void> scroll(Axis axis, std::int32_t lines) override {
    return owner_.note(std::string("scroll ") + (axis == Axis::Vertical ? "vertical " : "horizontal ") +
                       std::to_string(lines));
  }
  Result<void> type_text(std::string_view text) override { return owner_.note("text " + std::string(text)); }
  Result<void> modifier(Modifier which, KeyAction action) override {
    return owner_.note(std::string(word(action)) + " " + word(which));
  }
  Result<void> key(std::uint16_t code, KeyAction action) override {
    return owner_.note(std::string(word(action)) + " key " + std::to_string(code));
  }

 private:
  Recording& owner_;
};

class RecordingSwitch final : public LockSwitch {
 public:
  explicit RecordingSwitch(Recording& owner) : owner_(owner) {}
  int get(bool* on) override {
    (void)owner_.note("caps get");
    std::lock_guard lock(owner_.mu_);
    if (owner_.caps_get_code_ != 0) return owner_.caps_get_code_;
    *on = owner_.caps_;
    return 0;
  }
  int set(bool on) override {
    (void)owner_.note(std::string("caps set ") + (on ? "on" : "off"));
    std::lock_guard lock(owner_.mu_);
    if (owner_.caps_set_code_ != 0) return owner_.caps_set_code_;
    owner_.caps_ = on;
    return 0;
  }

 private:
  Recording& owner_;
};

Result<void> let_go_of_synthetic_input() {
  auto c = x_session::open();
  if (!c) return fail("cannot open display");
  if (!x_session::has_xtest(*c)) return fail("display has no XTest");
  Display* d = c->get();
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (int code = 8; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
  Window root_back, child_back;
  int root_x, root_y, x, y;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_back, &child_back, &root_x, &root_y, &x, &y, &mask);
  const unsigned button_masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (unsigned b = 0; b < 5; ++b)
    if (mask & button_masks[b]) XTestFakeButtonEvent(d, b + 1, False, CurrentTime);
  return c->sync();
}

Input& system() {
  // Never destroyed: threads may still post while the process ends.
  static XInput* input = new XInput;
  return *input;
}

Result<void> Recording::note(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(line);
  if (std::find(fail_on_.begin(), fail_on_.end(), line) != fail_on_.end()) return fail("failed: " + line);
  return ok();
}

void Recording::post_mouse(const MouseEvent& event, std::uint64_t marker) {
  char line[128];
  std::snprintf(line, sizeof line, "mouse %s %g,%g %s clicks %lld", word(event.kind), event.x, event.y,
                word(event.button), static_cast<long long>(event.clicks));
  (void)note(line);
  std::lock_guard lock(mu_);
  mice_.push_back(event);
  markers_.push_back(marker);
}

Result<std::unique_ptr<Synthesiser>> Recording::synthesiser(const SynthSettings& settings) {
  std::lock_guard lock(mu_);
  made_.push_back(settings);
  if (fail_make_ > 0) {
    --fail_make_;
    return fail(make_error_);
  }
  return std::unique_ptr<Synthesiser>(new RecordingSynth(*this));
}

std::unique_ptr<LockSwitch> Recording::open_caps_lock(int* code) {
  (void)note("caps open");
  std::lock_guard lock(mu_);
  *code = caps_open_code_;
  if (caps_open_code_ != 0) return nullptr;
  return std::make_unique<RecordingSwitch>(*this);
}

std::optional<Point> Recording::pointer() {
  std::lock_guard lock(mu_);
  return pointer_;
}
std::optional<Rect> Recording::main_display_bounds() {
  std::lock_guard lock(mu_);
  return main_;
}
bool Recording::secure_input() { return false; }

Result<void> Recording::lock_session() { return note("lock session"); }

std::vector<std::string> Recording::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<MouseEvent> Recording::mice() const {
  std::lock_guard lock(mu_);
  return mice_;
}
std::vector<std::uint64_t> Recording::markers() const {
  std::lock_guard lock(mu_);
  return markers_;
}
std::vector<SynthSettings> Recording::made() const {
  std::lock_guard lock(mu_);
  return made_;
}
void Recording::fail_on(std::string line) {
  std::lock_guard lock(mu_);
  fail_on_.push_back(std::move(line));
}
void Recording::fail_make(int times, std::string error) {
  std::lock_guard lock(mu_);
  fail_make_ = times;
  make_error_ = std::move(error);
}
void Recording::fail_size(bool on) {
  std::lock_guard lock(mu_);
  fail_size_ = on;
}
void Recording::set_caps_open_code(int code) {
  std::lock_guard lock(mu_);
  caps_open_code_ = code;
}
void Recording::set_caps_codes(int get_code, int set_code) {
  std::lock_guard lock(mu_);
  caps_get_code_ = get_code;
  caps_set_code_ = set_code;
}
void Recording::set_display(Size size) {
  std::lock_guard lock(mu_);
  display_ = size;
}
void Recording::set_pointer(std::optional<Point> at, std::optional<Rect> main) {
  std::lock_guard lock(mu_);
  pointer_ = at;
  main_ = main;
}
bool Recording::caps_on() const {
  std::lock_guard lock(mu_);
  return caps_;
}

}  // namespace kivo_assist::input_events
