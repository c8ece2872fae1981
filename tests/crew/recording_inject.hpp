// A session::Inject for tests: records every intent the gate hands it and
// plans pointer intents through a mouse::MousePlan the way the agent's
// injector does, so that a test sees the mouse events that would be posted.
// It can be told to fail every call, to show that the gate carries on.
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "crew/gate.hpp"
#include "crew/mouse.hpp"

namespace kivo_assist::testing {

class RecordingInject : public session::Inject {
 public:
  explicit RecordingInject(double width = 1440, double height = 900) : plan(width, height) {}

  Result<void> inject(const intents::Intent& intent) override {
    intents_seen.push_back(intent);
    for (const auto& e : plan.plan(intent, clock::now_ms())) posted.push_back(e);
    if (failing) return fail("no accessibility");
    return ok();
  }
  void release_all() override {
    ++release_all_calls;
    for (const auto& e : plan.release_all()) posted.push_back(e);
  }

  mouse::MousePlan plan;
  std::vector<intents::Intent> intents_seen;
  std::vector<mouse::MouseEvent> posted;
  int release_all_calls = 0;
  bool failing = false;
};

}  // namespace kivo_assist::testing
