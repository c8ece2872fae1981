// The machine's sleep inhibitor against the stand-in login manager on a
// private system bus: granted, and its `systemd-inhibit` child holds no
// descriptor of this process but the pipes it was given.
#include "desktop/power_assertions.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/power.hpp"
#include "system_bus.hpp"

namespace kivo_assist {
namespace {

namespace fs = std::filesystem;

// This process's children running `program`.
std::vector<pid_t> children_running(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != program.substr(0, 15)) continue;
    if (std::stol(line.substr(close + 4)) == getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// What each descriptor of `pid` is open on.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(fd.path().filename().string() + " -> " + fs::read_symlink(fd.path(), ec).string());
  return out;
}

TEST(PowerAssertions, TheInhibitorHoldsOnlyThePipesItIsGiven) {
  auto bus = testing::SystemBus::start();
  ASSERT_TRUE(bus) << "no private system bus";
  const int leaked = memfd_create("ka-leaked", 0);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  auto& system = power_assertions::system();
  std::uint32_t id = 0;
  ASSERT_EQ(system.create(power::cf_string("PreventSystemSleep"), 255, power::cf_string("Kivo keep awake"), &id),
            power_assertions::kSuccess);
  const auto inhibitors = children_running("systemd-inhibit");
  ASSERT_EQ(inhibitors.size(), 1u);
  const auto held = descriptors_of(inhibitors[0]);
  ASSERT_FALSE(held.empty());
  for (const auto& d : held) EXPECT_EQ(d.find("ka-leaked"), std::string::npos) << d;
  EXPECT_EQ(system.release(id), power_assertions::kSuccess);
  close(leaked);
}

}  // namespace
}  // namespace kivo_assist
