// The signed bodies byte for byte: a few literal forms, then every body with
// awkward texts against Python's compact json.dumps of the same values.
#include <gtest/gtest.h>

#include <sstream>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using device::RecentEntry;

// Fixed inputs against fixed text check key order, a null reason when none is given, and the
// hello's recent entries as objects in their order.
TEST(SignedBodies, LiteralForms) {
  // These aggregates are filled by position, so the order of their members decides which key each
  // value lands under in the expected text.
  device::VerdictBlob accepted{1, "d", "c", "n", "g", true, std::nullopt, false};
  device::AttendedVerdictBlob refused{1, "attended", "d", "c", "n", "g", false, "never_listed", true, "Ann"};
  // The three plain bodies are JSON arrays of their arguments, with strings escaped the same way
  // as in the blobs.
  struct Case {
    std::string ours;
    std::string_view expected;
  } cases[] = {
      {codec::encode(device::HelloBlob{"d", "n", "p", 0, {}}),
       R"({"device_id":"d","nonce":"n","helper_ecdh_pub":"p","counter":0,"recent":[]})"},
      {codec::encode(device::HelloBlob{"d", "n", "p", 2, {{5, "u", true}, {6, "", false}}}),
       R"({"device_id":"d","nonce":"n","helper_ecdh_pub":"p","counter":2,"recent":[)"
       R"({"at":5,"granted_to":"u","accepted":true},{"at":6,"granted_to":"","accepted":false}]})"},
      {codec::encode(device::AttendedHelloBlob{.device_id = "d", .owner_uid = "o", .nonce = "n", .helper_ecdh_pub = "p"}),
       R"({"v":1,"kind":"attended","device_id":"d","owner_uid":"o","nonce":"n","helper_ecdh_pub":"p"})"},
      {codec::encode(accepted),
       R"({"v":1,"device_id":"d","connection_id":"c","nonce":"n","grant_sha256":"g","accepted":true,)"
       R"("reason":null,"view_only":false})"},
      {codec::encode(refused),
       R"({"v":1,"kind":"attended","device_id":"d","connection_id":"c","nonce":"n","grant_sha256":"g",)"
       R"("accepted":false,"reason":"never_listed","view_only":true,"granted_to":"Ann"})"},
      {device::pair_open_body("P", "Mac \"Q\" \\ x", "macos", "S"), R"(["P","Mac \"Q\" \\ x","macos","S"])"},
      {device::pair_poll_body("id", 1700000000123), R"(["id",1700000000123])"},
      {device::hello_token_body("dev", "non"), R"(["dev","non"])"},
  };
  // Each comparison covers the whole string, so a single extra space or a reordered key fails it.
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected);
}

using Recent = std::vector<std::tuple<std::uint64_t, std::string, bool>>;

// Each awkward text goes through every body, and the same values go to signed_bodies.py as one
// tagged tuple per line; its output lines must equal ours in order.
TEST(SignedBodies, MatchPythonCompactDumps) {
  std::string controls;
  // All 32 control bytes, each of which a JSON string has to escape.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string texts[] = {
      "",
      "plain",
      controls,
      "\"quote\" \\back\\ /solidus/ \x7f",
      "\xd7\x9e\xd7\xa7 \xd7\x94\xd7\x90\xd7\x99\xd7\x9c",  // Hebrew
      "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xe2\x80\xa8\xc3\xa9",  // emoji, U+2028, e-acute
  };
  // The largest 64-bit value checks that integers are written out in full digits.
  const std::uint64_t big = 18446744073709551615u;
  std::string input;
  std::vector<std::string> ours;
  // add keeps the two lists in step: input line k belongs to ours[k], so the output is paired with
  // ours by position.
  auto add = [&](const auto& values, std::string body) {
    input += codec::encode(values) + "\n";
    ours.push_back(std::move(body));
  };
  for (const auto& t : texts) {
    std::vector<RecentEntry> recent;
    Recent recent_values;
    for (std::uint64_t i = 0; i < 5; ++i) {
      // At i=1 the entry is {big-1, t, true}; odd entries carry the text and accepted=true, even
      // ones an empty text and false.
      recent.push_back({big - i, i % 2 ? t : "", i % 2 == 1});
      recent_values.emplace_back(big - i, i % 2 ? t : "", i % 2 == 1);
    }
    add(std::tuple<std::string, std::string, std::string, std::string, std::uint64_t, Recent>{
            "hello", t, t, t, big, recent_values},
        codec::encode(device::HelloBlob{t, t, t, big, recent}));
    add(std::tuple<std::string, std::string, std::string, std::string, std::string>{"attended_hello", t, t, t, t},
        codec::encode(device::AttendedHelloBlob{.device_id = t, .owner_uid = t, .nonce = t, .helper_ecdh_pub = t}));
    // A refused verdict carries the text as its reason and an accepted one a null reason;
    // view_only is !accepted in the plain verdict and accepted in the attended one, so both flag
    // values appear.
    for (bool accepted : {true, false}) {
      std::optional<std::string> reason;
      if (!accepted) reason = t;
      add(std::tuple<std::string, std::string, std::string, std::string, std::string, bool,
                     std::optional<std::string>, bool>{"verdict", t, t, t, t, accepted, reason, !accepted},
          codec::encode(device::VerdictBlob{1, t, t, t, t, accepted, reason, !accepted}));
      add(std::tuple<std::string, std::string, std::string, std::string, std::string, bool,
                     std::optional<std::string>, bool, std::string>{"attended_verdict", t, t, t, t, accepted,
                                                                    reason, accepted, t},
          codec::encode(device::AttendedVerdictBlob{1, "attended", t, t, t, t, accepted, reason, accepted, t}));
    }
    add(std::tuple<std::string, std::string, std::string, std::string, std::string>{"pair_open", t, t, "macos", t},
        device::pair_open_body(t, t, "macos", t));
    add(std::tuple<std::string, std::string, std::uint64_t>{"pair_poll", t, big}, device::pair_poll_body(t, big));
    add(std::tuple<std::string, std::string, std::string>{"hello_token", t, t}, device::hello_token_body(t, t));
  }
  std::string output;
  // The oracle must exit with zero before its output is compared.
  ASSERT_EQ(testing::run_with_input(testing::python("signed_bodies.py"), input, output), 0);
  std::istringstream theirs(output);
  std::size_t i = 0;
  for (std::string line; std::getline(theirs, line); ++i) {
    // Extra oracle lines stop the test here rather than reading past the end of ours.
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], line);
  }
  // A short oracle output is caught here.
  EXPECT_EQ(i, ours.size());
}

}  // namespace
}  // namespace kivo_assist
