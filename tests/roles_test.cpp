// The role switch, through the real executable: what it prints, where, and
// how it ends, with descriptors 3 to 5 set up explicitly for each run.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What one run of the executable leaves behind: its wait status and everything it wrote to
// standard output and standard error.
struct Outcome {
  int status = -1;  // wait status
  std::string out;
  std::string err;
};

// Reads until end of file or a read error, so it returns only once every copy of the pipe's write
// end is closed.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Runs the executable with `args`; descriptors 3 to 5 are closed in the
// child except those named in `open_at`, which hold /dev/null. With
// `stdout_gone` its standard output is a pipe nobody reads any more.
Outcome run(const std::vector<std::string>& args, const std::vector<int>& open_at = {},
            bool stdout_gone = false) {
  int out[2], err[2];
  // Close-on-exec keeps these pipes out of the executable except for the copies that dup2 puts on
  // 1 and 2. If a pipe fails, the result has status -1 and no output.
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) return {};
  // The read end is closed before the fork, so no process ever holds it, and the child's first
  // write to standard output finds no reader.
  if (stdout_gone) close(out[0]);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<char*> argv{const_cast<char*>(KA_EXE)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Descriptors 3 to 5 are cleared first and then only those in `open_at` are reopened, so the
    // child inherits exactly the set the case asks for.
    for (int fd = 3; fd <= 5; ++fd) close(fd);
    for (int fd : open_at) dup2(null, fd);
    execv(KA_EXE, argv.data());
    _exit(127);
  }
  // The parent drops its write ends here; otherwise `drain` would never see end of file.
  close(out[1]);
  close(err[1]);
  close(null);
  Outcome o;
  if (!stdout_gone) {
    o.out = drain(out[0]);
    close(out[0]);
  }
  o.err = drain(err[0]);
  close(err[0]);
  waitpid(pid, &o.status, 0);
  return o;
}

// True only for a normal exit with this code; an end by signal never counts.
bool exited_with(const Outcome& o, int code) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == code; }

TEST(Roles, EnvironmentPrintsProdAndNothingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"environment"}, {"environment", "ui"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.out, "prod\n");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(exited_with(o, 0));
  }
}

TEST(Roles, OnlyAnExactRoleWordSelectsARole) {
  for (std::string word : {"UI", "Ui", "ui ", "ask", "ask-inputs", "environment\n", "", "verifier"}) {
    Outcome o = run({word, "environment"});
    EXPECT_EQ(o.err, "[assist] no such role: " + word + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(exited_with(o, 1)) << "for '" << word << "'";
  }
}

// The role reports the lowest descriptor it needs that is closed. For example, agent with 3 and 4
// open names 5, and media with 3 and 5 open names 4.
TEST(Roles, ChildRolesRunByHandNameTheFirstMissingDescriptor) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> open_at;
    int missing;
  } cases[] = {
      {{"ui"}, {}, 3},        {{"ui"}, {4, 5}, 3},      {{"agent"}, {}, 3},
      {{"agent"}, {3}, 4},    {{"agent"}, {3, 4}, 5},   {{"media"}, {3, 5}, 4},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args, c.open_at);
    EXPECT_EQ(o.err, "[assist] no descriptor " + std::to_string(c.missing) +
                         ": this role is only started by the helper\n")
        << c.args[0];
    EXPECT_TRUE(exited_with(o, 1));
  }
}

TEST(Roles, AnyOpenDescriptorThreeLetsTheInterfaceStartAndLaterArgumentsAreIgnored) {
  // Only the absence of both refusal messages is checked here, not how the process ends.
  Outcome o = run({"ui", "--whatever"}, {3});
  EXPECT_EQ(o.err.find("no descriptor"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("no such role"), std::string::npos) << o.err;
}

TEST(Roles, AWriteToAGoneReaderFailsInsteadOfEndingTheProcess) {
  Outcome o = run({"environment"}, {}, /*stdout_gone=*/true);
  EXPECT_FALSE(WIFSIGNALED(o.status)) << "ended by signal " << WTERMSIG(o.status);
  EXPECT_TRUE(exited_with(o, 0));
}

}  // namespace
