// Leaving: the host application's process-list test, the quit mark and the
// commands that tell the host and stop the launch job.
#include "verifier/quit.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/constants.hpp"
#include "support.hpp"

namespace kivo_assist::quit {
namespace {

// Each list should count as running only when one of its lines, after leading spaces, tabs or a
// carriage return, starts with the host folder followed by "/Contents/MacOS/". A path elsewhere in
// the line, a longer folder name such as "Host.app2", or the bare MacOS folder does not count.
// CRLF line ends are accepted, and an empty list is not running.
TEST(AppRunning, ALineMustStartWithTheHostsExecutableFolder) {
  const std::string host = "/Applications/Host.app";
  struct Case {
    std::string list;
    bool running;
  };
  const Case cases[] = {
      {"   /Applications/Host.app/Contents/MacOS/Host -psn_0_1\n", true},
      {"/sbin/launchd\r\n\t/Applications/Host.app/Contents/MacOS/Host\r\n", true},
      {"/Applications/Host.app/Contents/MacOS/Host", true},
      {"/Applications/Host.app/Contents/Resources/x\n", false},
      {"/usr/bin/open /Applications/Host.app/Contents/MacOS/Host\n", false},
      {"/Applications/Host.app2/Contents/MacOS/Host\n", false},
      {"/Applications/Host.app/Contents/MacOS\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(app_running(c.list, host), c.running);
  }
}

TEST(MarkLink, WritesTheTimeInPlaceWithoutANewline) {
  // The process id keeps the folder apart from other test processes that run at the same time.
  std::string dir = std::filesystem::temp_directory_path() / ("ka-quit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The longer old text checks that the mark replaces the whole file: exactly the 13 digits
  // remain, with no leftover tail and no newline.
  testing::write_file(dir + "/quit_link", "an older, longer mark");
  ASSERT_TRUE(mark_link(dir, 1'700'000'000'123).ok());
  EXPECT_EQ(testing::read_file(dir + "/quit_link"), "1700000000123");

  // Writing into a folder that does not exist fails, and its text is "quit mark: " followed by the
  // system's error message.
  auto missing = mark_link(dir + "/missing", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "quit mark: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Steps, OpensTheQuitLinkOnlyForARunningHostWithASchemeAndStopsOnlyALoadedJob) {
  const std::string unit = std::string(constants::helper_bundle_id) + ".service";
  const std::vector<std::string> stop = {"/usr/bin/systemctl", "--user", "stop", "--no-block", unit};
  const std::vector<std::string> open = {"/usr/bin/open", "-g", "-a", "/Applications/Host.app", "kivohost://quit"};
  using Steps = std::vector<std::vector<std::string>>;
  // When both steps apply, open comes before stop. Open needs a host path, a scheme and a running
  // host; stop needs only the loaded flag.
  EXPECT_EQ(steps("/Applications/Host.app", "kivohost", true, true), (Steps{open, stop}));
  EXPECT_EQ(steps("/Applications/Host.app", "kivohost", true, false), (Steps{open}));
  EXPECT_EQ(steps("/Applications/Host.app", "kivohost", false, true), (Steps{stop}));
  EXPECT_EQ(steps("/Applications/Host.app", std::nullopt, true, true), (Steps{stop}));
  EXPECT_EQ(steps(std::nullopt, std::nullopt, false, true), (Steps{stop}));
  EXPECT_EQ(steps(std::nullopt, std::nullopt, false, false), (Steps{}));
  // The job's state is read as the bare LoadState value of the same user unit that the stop step
  // names.
  EXPECT_EQ(job_state(), (std::vector<std::string>{"/usr/bin/systemctl", "--user", "show", "--property=LoadState",
                                                   "--value", unit}));
}

// Only "loaded" counts, optionally followed by one "\n" or "\r\n". A second line, an empty text or
// a word that merely contains "loaded" all count as not loaded.
TEST(JobLoaded, OnlyTheWordLoaded) {
  for (std::string_view yes : {"loaded\n", "loaded", "loaded\r\n"}) EXPECT_TRUE(job_loaded(yes)) << yes;
  for (std::string_view no : {"not-found\n", "masked\n", "bad-setting\n", "error\n", "", "\n", "unloaded\n",
                              "loaded\nloaded\n"})
    EXPECT_FALSE(job_loaded(no)) << no;
}

}  // namespace
}  // namespace kivo_assist::quit
