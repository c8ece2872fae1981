// The role switch: the first argument alone chooses what this process is.
//
// No argument makes the verifier; a role word makes one of the child roles
// the verifier starts with their links, or one of the short-lived
// permission roles run as plain commands. A role that fails comes back with
// its error text, printed here behind "[assist] " with exit status 1; roles
// that end the process themselves never come back.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crew/agent.hpp"
#include "crew/media.hpp"
#include "links/spawn.hpp"
#include "ui/ui_appkit.hpp"
#include "verifier/verifier.hpp"

namespace {

using namespace kivo_assist;

Result<void> environment() {
  std::fputs("prod\n", stdout);
  return ok();
}

struct Role {
  std::string_view word;
  // The interface's link descriptor is checked here, before its role runs;
  // the crew roles check theirs themselves.
  bool needs_descriptor_3;
  Result<void> (*run)();
};

Result<void> run_verifier() { return verifier::run(); }

constexpr Role kRoles[] = {
    {"ui", true, [] { return ui_appkit::run_on_desktop(3); }},
    {"agent", false, [] { return agent::run(); }},
    {"media", false, media::run},
    {"check", false, [] { return agent::check(); }},
    {"ask-input", false, [] { return agent::ask(false); }},
    {"ask-screen", false, [] { return agent::ask(true); }},
    {"environment", false, environment},
};

Result<void> run_role(int argc, char** argv) {
  if (argc < 2) return run_verifier();
  std::string_view word = argv[1];
  for (const Role& role : kRoles) {
    if (role.word != word) continue;
    if (role.needs_descriptor_3) KA_TRY(spawn::claim_descriptors(1));
    return role.run();
  }
  return fail("no such role: " + std::string(word));
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a link whose peer has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = run_role(argc, argv);
  if (!result.ok()) {
    std::fprintf(stderr, "[assist] %s\n", result.error().text.c_str());
    return 1;
  }
  return 0;
}
