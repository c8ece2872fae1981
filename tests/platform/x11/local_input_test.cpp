// The local-input watch under a private Xvfb: what this program posts does
// not count, another client's input through a device pair of its own does.
// The interface tells the agent's input by the same rule: its panel, shown
// by the desktop back-end in a child of this program ("clicked-by"), says
// whose each click on it was, for the same sources as the watch counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include <glib.h>

#include "appkit/appkit.hpp"
#include "appkit/backend.hpp"

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "x11/input_events.hpp"
#include "x11/local_input.hpp"
#include "role_child.hpp"
#include "xvfb.hpp"
#include "x_person.hpp"

namespace kivo_assist {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::atomic<int>& n, int at_least) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (n.load() < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LocalInput, CountsThePersonsInputAndNotOurOwn) {
  auto x = testing::Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  testing::Person person;
  ASSERT_TRUE(person.ok());

  std::atomic<int> seen{0};
  auto watch = local_input::start([&] { ++seen; });
  ASSERT_TRUE(watch.ok()) << watch.error().text;

  // Our own moves, clicks, keys and scrolls.
  auto& input = input_events::system();
  input.post_mouse({10, 10, 0, input_events::MouseKind::Move, input_events::Button::Left}, 1);
  input.post_mouse({20, 20, 1, input_events::MouseKind::Down, input_events::Button::Left}, 1);
  input.post_mouse({20, 20, 1, input_events::MouseKind::Up, input_events::Button::Left}, 1);
  auto synth = input.synthesiser({});
  ASSERT_TRUE(synth.ok());
  ASSERT_TRUE((*synth)->key(0, input_events::KeyAction::Click).ok());
  ASSERT_TRUE((*synth)->scroll(input_events::Axis::Vertical, 1).ok());

  // Then the person presses and lets go of one key. The watch reads events
  // in order, so by the time both of the person's have come, ours would
  // have counted already.
  person.type_a();
  ASSERT_TRUE(wait_for(seen, 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.load(), 2);

  // Nothing is counted once the watch is gone.
  watch->reset();
  person.type_a();
  EXPECT_EQ(seen.load(), 2);
}

TEST(LocalInput, WithoutADisplayTheWatchDoesNotStart) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x);
  setenv("DISPLAY", ":9999", 1);
  auto watch = local_input::start([] {});
  setenv("DISPLAY", x->display().c_str(), 1);
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().text, "cannot open display");
}

// ---------------------------------------------------------------------------
// The interface's side of the rule.

// The child's panel: one button filling it, at the kit's origin (the bottom
// left of the screen).
constexpr int kPanelWidth = 200, kPanelHeight = 100;

// Says on standard output whose click reached it: "agent" when it carried
// the agent's marker, else "person".
class WhoseClick final : public appkit::Object {
 public:
  bool respond(std::string_view selector, appkit::Object*) override {
    if (selector != "act:") return false;
    const appkit::Event* e = appkit::Application::shared().current_event();
    std::string_view whose = e && e->source_user_data == appkit::kAgentMarker ? "agent\n" : "person\n";
    return write(1, whose.data(), whose.size()) == static_cast<ssize_t>(whose.size());
  }
};

class FirstClickButton final : public appkit::Button {
 public:
  using Button::Button;
  bool accepts_first_mouse(const appkit::Event*) override { return true; }
};

// The child: the panel on DISPLAY's desktop, "ready" once it is on screen,
// then whose each click was, until it is stopped.
int clicked_by() {
  if (!appkit::open_desktop().ok()) return 2;
  auto panel = std::make_shared<appkit::Panel>(appkit::make_rect(0, 0, kPanelWidth, kPanelHeight),
                                               appkit::kStyleBorderless, appkit::kBackingBuffered, false);
  auto content = std::make_shared<appkit::View>(appkit::make_rect(0, 0, kPanelWidth, kPanelHeight));
  auto button = std::make_shared<FirstClickButton>(appkit::make_rect(0, 0, kPanelWidth, kPanelHeight));
  WhoseClick whose;
  button->target = &whose;
  button->action = "act:";
  content->add_subview(button);
  panel->set_content_view(content);
  panel->set_frame_origin({0, 0});
  panel->order_front_regardless();
  while (!panel->is_on_screen()) g_main_context_iteration(nullptr, TRUE);
  if (write(1, "ready\n", 6) != 6) return 3;
  appkit::Application::shared().run();
  return 0;
}

// One rule for both: the agent's clicks are never the person's, in the
// watch or on the interface's panel; another program's pair, even one that
// bears the core pair's names, is a person's in both.
TEST(AgentDevices, TheWatchAndTheInterfaceTellTheAgentsClicksAlike) {
  auto x = testing::Xvfb::start(800, 600);
  ASSERT_TRUE(x) << "Xvfb did not start";
  testing::Person person;
  testing::Person namesake("Virtual core");
  ASSERT_TRUE(person.ok() && namesake.ok());
  std::atomic<int> seen{0};
  auto watch = local_input::start([&] { ++seen; });
  ASSERT_TRUE(watch.ok()) << watch.error().text;
  testing::RoleChild child("clicked-by");
  ASSERT_EQ(child.line(), "ready");

  const int at_x = kPanelWidth / 2, at_y = 600 - kPanelHeight / 2;
  auto& input = input_events::system();
  struct Source {
    const char* name;
    std::function<void()> click;
    bool agent;
  } sources[] = {
      {"the agent's input",
       [&] {
         using input_events::MouseKind;
         for (auto kind : {MouseKind::Move, MouseKind::Down, MouseKind::Up})
           input.post_mouse({double(at_x), double(at_y), kind == MouseKind::Move ? 0 : 1, kind,
                             input_events::Button::Left},
                            appkit::kAgentMarker);
       },
       true},
      {"another program's pair", [&] { person.click_at(at_x, at_y); }, false},
      {"another program's pair, named as the core pair is", [&] { namesake.click_at(at_x, at_y); }, false},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const int before = seen.load();
    s.click();
    EXPECT_EQ(child.line(), s.agent ? "agent" : "person");
    // The person's key comes after the click: once it is counted, so is
    // the click, if it counts.
    person.type_a();
    ASSERT_TRUE(wait_for(seen, before + 2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.load() == before + 2, s.agent) << seen.load() - before << " counted";
  }
}

}  // namespace
}  // namespace kivo_assist

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "clicked-by") return kivo_assist::clicked_by();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
