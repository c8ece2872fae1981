// The verifier process: the computer's name, the permission probe through a
// "check" helper answered by this test program, and (below) the whole loop
// with fake interface, agent and media roles.
#include "verifier/verifier.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kivo_assist::verifier {
namespace {

TEST(DeviceName, CleansTheToolsOutput) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string raw;
    std::string name;
  };
  const Case cases[] = {
      {"Ada's MacBook\n", "Ada's MacBook"},
      {"  Inner  spaces stay \n", "Inner  spaces stay"},
      {"", "Mac"},
      {" \t\n ", "Mac"},
      // Blanks around control characters only: trimmed again after they go.
      {"\x01 \x02", "Mac"},
      {" \x01 \x7f\xc2\x85 ", "Mac"},
      {"\x1b[31m Red\x07", "[31m Red"},
      {hundred + "\n", std::string(64, 'x')},
      {"a\x01" + hundred, "a" + std::string(63, 'x')},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
      {std::string(70, '\xff'), [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xef\xbf\xbd";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_device_name(c.raw), c.name);
  }
  EXPECT_FALSE(device_name().empty());
  EXPECT_LE(device_name().size(), 64u * 4);
}

TEST(ReadPermissions, OnlyTwoBooleansCount) {
  struct Case {
    std::string output;
    PermissionReading reading;
  };
  const Case cases[] = {
      {"{\"input\":true,\"screen\":false}\n", {0, 1}},
      {"{\"screen\":true,\"input\":true}", {1, 1}},
      {"{\"input\":true,\"screen\":\"true\"}", {2, 2}},
      {"{\"input\":true}", {2, 2}},
      {"{\"input\":1,\"screen\":0}", {2, 2}},
      {"[true,false]", {2, 2}},
      {"", {2, 2}},
      {"{\"input\":true,\"screen\":false} trailing", {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(read_permissions(c.output), c.reading);
  }
}

TEST(ProbePermissions, ReadsTheCheckHelperWithinItsTime) {
  struct Case {
    const char* behaviour;
    PermissionReading reading;
  };
  const Case cases[] = {
      {"granted-input", {0, 1}},
      {"granted-input-exit-1", {2, 2}},
      {"text-screen", {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ::setenv("KA_TEST_CHECK", c.behaviour, 1);
    EXPECT_EQ(probe_permissions(), c.reading);
  }
  ::setenv("KA_TEST_CHECK", "hang", 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_permissions(300), (PermissionReading{2, 2}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::unsetenv("KA_TEST_CHECK");
}

// The "check" helper as this test program plays it.
int check_role() {
  const char* how = std::getenv("KA_TEST_CHECK");
  std::string b = how ? how : "";
  if (b == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (b == "text-screen") {
    std::fputs("{\"input\":true,\"screen\":\"true\"}\n", stdout);
    return 0;
  }
  std::fputs("{\"input\":true,\"screen\":false}\n", stdout);
  return b == "granted-input-exit-1" ? 1 : 0;
}

}  // namespace
}  // namespace kivo_assist::verifier

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string role = argv[1];
    if (role == "check") return kivo_assist::verifier::check_role();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
