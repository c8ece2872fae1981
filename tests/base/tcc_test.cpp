// The host application around the helper, its Info.plist values, and the
// privacy entries reset for each permission.
#include <gtest/gtest.h>

#include "base/tcc.hpp"

namespace kivo_assist {
namespace {

// The cases show the rule for finding the host. The path must be absolute, and both the host and
// the login item must end in .app. "LoginItems" must match in case. The host is the part before
// /Contents/Library/LoginItems.
TEST(Tcc, TheHostIsTheApplicationWhoseLoginItemRuns) {
  struct Case {
    const char* path;
    std::optional<std::string> host;
  } cases[] = {
      {"/Applications/Host.app/Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper", "/Applications/Host.app"},
      {"/Applications/Host.app/Contents/Library/Loginitems/Helper.app/Contents/MacOS/helper", std::nullopt},
      {"/Applications/Host.app/Contents/Library/LoginItems/Helper/Contents/MacOS/helper", std::nullopt},
      {"/Applications/Host/Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper", std::nullopt},
      {"/Host.app/Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper", "/Host.app"},
      {"/usr/local/bin/kivo-assist", std::nullopt},
      {"Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper", std::nullopt},
  };
  // Any path outside such a bundle, such as one in /usr/local/bin, has no host.
  for (const auto& c : cases) EXPECT_EQ(tcc::containing_app(c.path), c.host) << c.path;
}

// The Outcome fields are ran, exit code and output. A value comes back only when the tool ran and
// exited 0 with output that is valid UTF-8 and not blank after trimming. A missing exit code, a
// nonzero exit code, or a first field of false all give nothing.
TEST(Tcc, APlistValueIsTheToolsTrimmedOutputWhenItSucceeded) {
  struct Case {
    process_runner::Outcome outcome;
    std::optional<std::string> value;
  } cases[] = {
      {{true, 0, "  com.example.host\n"}, "com.example.host"},
      {{true, 1, "com.example.host\n"}, std::nullopt},
      {{true, 0, " \n\t"}, std::nullopt},
      {{true, 0, "bad \xC3("}, std::nullopt},
      {{true, std::nullopt, "com.example.host"}, std::nullopt},
      {{false, std::nullopt, ""}, std::nullopt},
  };
  // A fresh Recording is made for each case, so every case sees exactly one plutil call with the
  // same arguments.
  for (const auto& c : cases) {
    process_runner::Recording runner;
    runner.answer("/usr/bin/plutil", c.outcome);
    // The Info.plist path is built from the bundle path given, so /A/Host.app is read at
    // /A/Host.app/Contents/Info.plist.
    EXPECT_EQ(tcc::plist_value("/A/Host.app", "CFBundleIdentifier", runner), c.value);
    EXPECT_EQ(runner.calls(), (std::vector<process_runner::Recording::Call>{
                                  {"/usr/bin/plutil",
                                   {"-extract", "CFBundleIdentifier", "raw", "/A/Host.app/Contents/Info.plist"},
                                   true}}));
  }
}

TEST(Tcc, ScreenRecordingIsResetForTheHelperAndItsHost) {
  process_runner::Recording runner;
  runner.set_own_path("/Applications/Host.app/Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper");
  runner.answer("/usr/bin/plutil", {true, 0, "com.example.host\n"});
  tcc::clear_entries(tcc::Service::ScreenCapture, runner);
  tcc::clear_entries(tcc::Service::Accessibility, runner);
  // The helper's own bundle id comes from a build-time definition.
  const std::string own(KA_HELPER_BUNDLE_ID);
  auto calls = runner.calls();
  // Both services together make five calls. The checked ones show that ScreenCapture is reset for
  // the helper and then for the host id read through plutil, while Accessibility is reset for the
  // helper alone.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], (process_runner::Recording::Call{"/usr/bin/tccutil", {"reset", "ScreenCapture", own}, false}));
  EXPECT_EQ(calls[2],
            (process_runner::Recording::Call{"/usr/bin/tccutil", {"reset", "ScreenCapture", "com.example.host"}, false}));
  EXPECT_EQ(calls[4], (process_runner::Recording::Call{"/usr/bin/tccutil", {"reset", "Accessibility", own}, false}));

  // Run from anywhere else: only the helper's own entry.
  process_runner::Recording elsewhere;
  elsewhere.set_own_path("/usr/bin/kivo-assist");
  // Outside a login item no host is found, so plutil is never run and only the helper's own entry
  // is reset.
  tcc::clear_entries(tcc::Service::ScreenCapture, elsewhere);
  EXPECT_EQ(elsewhere.calls(), (std::vector<process_runner::Recording::Call>{
                                   {"/usr/bin/tccutil", {"reset", "ScreenCapture", own}, false}}));
}

}  // namespace
}  // namespace kivo_assist
