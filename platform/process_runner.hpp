// process_runner: running a system tool to its end, and the path of this
// very executable.
//
// The host application lookups run "/usr/bin/plutil" and read its output;
// the permission resets run "/usr/bin/tccutil" and look at nothing. Both
// wait for the tool without a time limit.
//
// system() is the machine's own (posix_spawn, standard input from
// /dev/null, standard error discarded, standard output captured or
// discarded). Recording is the fake for tests: it notes each run and answers
// what it was told for that program (a tool that did not start otherwise).
//
// Thread rules: safe from any thread.
#pragma once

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
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome run(const std::string& program, const std::vector<std::string>& args, bool capture_output) = 0;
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
  Result<std::string> own_path() override;

  void answer(const std::string& program, Outcome outcome);
  void set_own_path(std::optional<std::string> path);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Outcome> answers_;
  std::optional<std::string> own_path_;
  std::vector<Call> calls_;
};

}  // namespace kivo_assist::process_runner
