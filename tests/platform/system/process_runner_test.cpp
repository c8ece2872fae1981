// Running system tools with a time limit, and the recording fake's
// answers and stand-ins (plain runs are covered beside the permissions).
#include "system/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kivo_assist::process_runner {
namespace {

using Args = std::vector<std::string>;

TEST(ProcessRunnerLimited, TellsHowTheToolEndedWithinItsTime) {
  struct Case {
    std::string program;
    Args args;
    bool succeeded;
    std::string output;
    std::string describe;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "printf 'a\\nb'"}, true, "a\nb", "exit status 0"},
      {"/bin/sh", {"-c", "echo out; echo err >&2; exit 5"}, false, "out\n", "exit status 5"},
      {"/bin/sh", {"-c", "kill -9 $$"}, false, "", "ended by a signal"},
      {"/nonexistent/tool", {}, false, "", "did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Limited out = system().run_limited(c.program, c.args, true, 5'000);
    EXPECT_EQ(out.succeeded(), c.succeeded);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.outcome.output, c.output);
    EXPECT_EQ(out.describe(), c.describe);
  }
}

TEST(ProcessRunnerLimited, ReadsOutputLargerThanThePipe) {
  Limited out = system().run_limited("/bin/sh", {"-c", "head -c 300000 /dev/zero"}, true, 10'000);
  EXPECT_TRUE(out.succeeded());
  EXPECT_EQ(out.outcome.output.size(), 300000u);
}

TEST(ProcessRunnerLimited, KillsAToolThatOutlivesItsTime) {
  for (bool capture : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    Limited out = system().run_limited("/bin/sleep", {"30"}, capture, 200);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.succeeded());
    EXPECT_EQ(out.describe(), "timed out");
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// A descriptor some library opened without close-on-exec stays out of the
// tool, whether its output is read or not: it holds its standard streams
// alone.
TEST(ProcessRunner, TheToolHoldsOnlyItsStandardStreams) {
  const int opened = open("/dev/null", O_RDONLY);
  const int leaked = fcntl(opened, F_DUPFD, 50);  // not close-on-exec
  close(opened);
  ASSERT_GE(leaked, 50);
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "output read" : "output discarded");
    for (int fd : {0, 1, 2, leaked}) {
      // test(1) opens nothing of its own.
      Outcome held = system().run("/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(fd)}, capture);
      EXPECT_TRUE(held.started);
      EXPECT_EQ(held.succeeded(), fd <= 2) << "descriptor " << fd;
    }
  }
  close(leaked);
}

TEST(ProcessRunnerRecording, AnswersFromItsScriptOrAStandIn) {
  Recording fake;
  fake.answer("/usr/bin/systemctl", Outcome{true, 5, ""});
  fake.answer_limited("/bin/ps", Limited{Outcome{true, std::nullopt, ""}, true});
  fake.stand_in("/usr/bin/plutil", {"/bin/echo", "stood in:"});

  EXPECT_EQ(fake.run_limited("/usr/bin/systemctl", {"--user", "stop", "x.service"}, false, 5'000).describe(),
            "exit status 5");
  EXPECT_EQ(fake.run_limited("/bin/ps", {"-axww"}, true, 5'000).describe(), "timed out");
  EXPECT_EQ(fake.run("/usr/bin/plutil", {"-extract", "K"}, true).output, "stood in: -extract K\n");
  EXPECT_EQ(fake.run("/usr/bin/open", {"-g"}, false).started, false);

  EXPECT_EQ(fake.calls(), (std::vector<Recording::Call>{{"/usr/bin/systemctl", {"--user", "stop", "x.service"}, false},
                                                         {"/bin/ps", {"-axww"}, true},
                                                         {"/usr/bin/plutil", {"-extract", "K"}, true},
                                                         {"/usr/bin/open", {"-g"}, false}}));
}

}  // namespace
}  // namespace kivo_assist::process_runner
