// On X11 both permissions are granted exactly when the display opens and
// offers XTest; the process runner runs a tool to its end.
#include <gtest/gtest.h>

#include "x11/permissions.hpp"
#include "system/process_runner.hpp"
#include "xvfb.hpp"

namespace kivo_assist {
namespace {

TEST(Permissions, GrantedWithADisplayThatHasXTest) {
  auto x = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x) << "Xvfb did not start";
  auto& p = permissions::system();
  EXPECT_TRUE(p.screen());
  EXPECT_TRUE(p.input());
  p.request_screen();  // nothing to ask for

  setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(p.screen());
  EXPECT_FALSE(p.input());
  unsetenv("DISPLAY");
  EXPECT_FALSE(p.screen());
  setenv("DISPLAY", x->display().c_str(), 1);
}

TEST(ProcessRunner, RunsAToolToItsEnd) {
  auto& runner = process_runner::system();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool capture;
    process_runner::Outcome expected;
  } cases[] = {
      {"/bin/echo", {"-n", " two words "}, true, {true, 0, " two words "}},
      {"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, true, {true, 3, "out\n"}},
      {"/bin/sh", {"-c", "echo out"}, false, {true, 0, ""}},
      {"/bin/sh", {"-c", "kill -9 $$"}, true, {true, std::nullopt, ""}},
      {"/nonexistent/tool", {}, true, {false, std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args.back()));
    EXPECT_EQ(runner.run(c.program, c.args, c.capture), c.expected);
  }
  auto own = runner.own_path();
  ASSERT_TRUE(own.ok());
  EXPECT_NE(own->find("permissions_test"), std::string::npos);
}

}  // namespace
}  // namespace kivo_assist
