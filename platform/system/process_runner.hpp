// process_runner: running a system tool to its end, and the path of this
// very executable.
//
// The host application lookups run "/usr/bin/plutil" and read its output;
// the permission resets run "/usr/bin/tccutil" and look at nothing. Both
// wait for the tool without a time limit. Quitting runs "/bin/ps", opens the
// host's quit link and stops the launch job, and the verifier's
// permission probe runs the "check" helper, each with a time limit
// (`run_limited`): a tool still running when its time is up is killed
// (SIGKILL) and reaped, and nothing is left running when the call returns.
//
// system() is the machine's own (posix_spawn, standard input from
// /dev/null, standard error discarded, standard output captured or
// discarded, no other descriptor open in the tool). Recording is the fake for tests: it notes each run and answers
// what it was told for that program, or hands the run to a stand-in program
// (a tool this machine lacks, played by a script); a tool that did not start
// otherwise.
//
// Thread rules: safe from any thread; each run blocks its caller.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::process_runner {

struct Outcome {
  bool started = false;
  // The exit status when the tool exited normally; nothing when a signal
  // ended it.
  std::optional<int> exit_status;
  std::string output;  // standard output, when captured
  bool operator==(const Outcome&) const = default;

  // Started and exited with status 0.
  bool succeeded() const { return started && exit_status == 0; }
};

// A run with a time limit.
struct Limited {
  Outcome outcome;
  bool timed_out = false;  // killed when its time was up
  bool operator==(const Limited&) const = default;

  bool succeeded() const { return !timed_out && outcome.succeeded(); }
  // "exit status 5", "ended by a signal", "timed out" or "did not start".
  std::string describe() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome run(const std::string& program, const std::vector<std::string>& args, bool capture_output) = 0;
  // The same, killing the tool when it has not ended after `timeout_ms`.
  virtual Limited run_limited(const std::string& program, const std::vector<std::string>& args,
                              bool capture_output, std::uint64_t timeout_ms) = 0;
  // This executable's path; error text when it cannot be found.
  virtual Result<std::string> own_path() = 0;
};

Runner& system();

class Recording final : public Runner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool capture = false;
    bool operator==(const Call&) const = default;
  };

  Outcome run(const std::string& program, const std::vector<std::string>& args, bool capture_output) override;
  Limited run_limited(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                      std::uint64_t timeout_ms) override;
  // Runs of `program` with a time limit answer this instead (a tool that
  // outlives its time).
  void answer_limited(const std::string& program, Limited limited);
  Result<std::string> own_path() override;

  void answer(const std::string& program, Outcome outcome);
  // Runs of `program` go to system() as `stand_in` (its own leading
  // arguments first) followed by the run's arguments.
  void stand_in(const std::string& program, std::vector<std::string> stand_in);
  void set_own_path(std::optional<std::string> path);
  std::vector<Call> calls() const;

 private:
  Limited answer_for(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                     std::optional<std::uint64_t> timeout_ms);

  mutable std::mutex mu_;
  std::map<std::string, Outcome> answers_;
  std::map<std::string, Limited> limited_answers_;
  std::map<std::string, std::vector<std::string>> stand_ins_;
  std::optional<std::string> own_path_;
  std::vector<Call> calls_;
};

}  // namespace kivo_assist::process_runner
