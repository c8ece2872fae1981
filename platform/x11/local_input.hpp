// local_input: a watch on the input of the person at the machine.
//
// The agent's local-input watch starts one for an attended session, so that
// the session gate can give way while the person at the Mac uses mouse or
// keyboard. `start` calls `on_input` for every mouse move, button, key and
// scroll made by the person, and never for input this program posted (see
// input_events), until the Watch is destroyed.
//
// On Linux the watch reads the raw events of XInput2 on the X display named
// by DISPLAY. Every slave device counts as the person's, except the XTest
// devices of the master pair our own connection's pointer belongs to: XTest
// input arrives through them, and X events carry no marker. (Another
// program's XTest input through those devices therefore counts as ours; one
// through a master pair of its own counts as the person's.)
//
// Thread rules: `on_input` runs on the watch's own thread and must return at
// once; start() may be called from any thread; destroying the Watch stops
// that thread and waits for it.
#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"

namespace kivo_assist::local_input {

class Watch {
 public:
  virtual ~Watch() = default;
};

// Errors: "cannot open display", "no XInput2 on the display".
Result<std::unique_ptr<Watch>> start(std::function<void()> on_input);

}  // namespace kivo_assist::local_input
