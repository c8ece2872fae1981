// permissions: the two privacy permissions the agent needs, Screen Recording
// and Accessibility (posting input), and the system's request for the first.
//
// The agent reports both once a second and on "check"; "ask-screen" asks
// for Screen Recording when it is missing (the Accessibility request is
// made by creating an input synthesiser that prompts, see input_events).
//
// system() is the machine's own. On Linux (X11) nothing grants these per
// program: both count as granted exactly when the display named by DISPLAY
// can be opened and offers the XTEST extension, and the request does
// nothing. Fixed is the fake for tests.
//
// Thread rules: safe from any thread.
#pragma once

#include <atomic>

namespace kivo_assist::permissions {

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screen() = 0;
  virtual bool input() = 0;
  // Asks the system for Screen Recording (it shows its own prompt).
  virtual void request_screen() = 0;
};

Permissions& system();

class Fixed final : public Permissions {
 public:
  Fixed(bool screen, bool input) : screen_(screen), input_(input) {}
  bool screen() override { return screen_.load(); }
  bool input() override { return input_.load(); }
  void request_screen() override { ++requests_; }

  void set(bool screen, bool input) {
    screen_ = screen;
    input_ = input;
  }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<bool> screen_, input_;
  std::atomic<int> requests_{0};
};

}  // namespace kivo_assist::permissions
