// A state folder, stopped clocks and an opened decision core for the
// decision core's tests, with readers for what the core leaves on disk and
// the independent controller peer (tests/oracles/controller.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "state/device.hpp"
#include "support.hpp"
#include "verifier/verifier_core.hpp"

namespace kivo_assist::verifier_core::testing {

inline constexpr std::uint64_t kNow = 10'000'000;           // monotonic ms at the start of each test
inline constexpr std::uint64_t kWall = 1'765'000'000'000;  // wall ms at the same moment
inline const std::string kUid = "acct-7f3a";
inline const std::string kLabel = "Noa's account";
inline const std::string kCredential = "cred-1";
inline const std::string kRpId = "kivo.example";
inline const std::string kOrigin = "https://kivo.example";

// The n-th connection id: 32 lowercase hex digits.
inline std::string cid(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}
inline std::string room_of(const std::string& id) { return "assist-room-" + id; }

inline codec::Json json(std::string_view text) {
  Result<codec::Json> parsed = codec::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? *parsed : codec::Json::null();
}

inline const codec::Json& member(const codec::Json& object, std::string_view name) {
  static const codec::Json null;
  const codec::Json* found = object.find(name);
  return found != nullptr ? *found : null;
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : time_(kNow, kWall) {
    char dir[] = "/tmp/ka-core-XXXXXX";
    root_ = ::mkdtemp(dir);
  }
  ~CoreTest() override { std::filesystem::remove_all(root_); }

  store::StateDir dir() const { return *store::StateDir::open(root_); }
  std::filesystem::path path(std::string_view name) const { return root_ / name; }
  void write(std::string_view name, std::string_view text) const {
    kivo_assist::testing::write_file(path(name).string(), text);
  }
  std::string read(std::string_view name) const { return kivo_assist::testing::read_file(path(name).string()); }

  // The folder of a Mac paired with kUid, with these settings.
  void pair_files(bool armed, bool help_only = false, bool help_turned_off = false) const {
    ASSERT_TRUE(dir().save_account(store::Account{kUid, kLabel, device::account_fingerprint_of(kUid)}).ok());
    ASSERT_TRUE(dir().save_settings(store::Settings{armed, false, help_only, help_turned_off}).ok());
  }

  VerifierCore open_core() const {
    Result<VerifierCore> core = VerifierCore::open(dir(), "Noa's Mac");
    EXPECT_TRUE(core.ok()) << (core.ok() ? "" : core.error().text);
    return std::move(*core);
  }

  // An opened core of a paired Mac whose interface is up and unlocked.
  VerifierCore ready_core(bool armed = true) const {
    pair_files(armed, !armed);
    VerifierCore core = open_core();
    core.machine.ui_up = true;
    core.machine.locked = false;
    return core;
  }

  // The connections log's records, in order.
  std::vector<codec::Json> log_records() const {
    std::vector<codec::Json> out;
    const std::string text = read("connections.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t blank = line.find(' ');
      if (blank != std::string::npos) out.push_back(json(line.substr(blank + 1)));
      start = end + 1;
    }
    return out;
  }
  // Each record as "event" or "event:reason" (reason when it has one).
  std::vector<std::string> log_events() const {
    std::vector<std::string> out;
    for (const codec::Json& record : log_records()) {
      std::string word = member(record, "event").text();
      if (member(record, "reason").is_string()) word += ":" + member(record, "reason").text();
      out.push_back(word);
    }
    return out;
  }

  std::string device_secret_hex() const {
    const std::string raw = read("device_key");
    return device::hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }

  // Runs the controller peer over `cases` (a JSON array text).
  codec::Json controller(const std::string& cases) const {
    const std::string input = "{\"device_secret\":\"" + device_secret_hex() + "\",\"origin\":\"" + kOrigin +
                              "\",\"rp_id\":\"" + kRpId + "\",\"credential_id\":\"" + kCredential +
                              "\",\"cases\":" + cases + "}";
    std::string output;
    EXPECT_EQ(kivo_assist::testing::run_with_input(kivo_assist::testing::python("controller.py"), input, output), 0);
    return json(output);
  }

  // The passkey of the controller's output as the owner of kUid.
  static store::Owner owner_of(const codec::Json& peer, std::string uid = kUid) {
    const std::string spki = member(peer, "public_key").text();
    const auto der = device::unb64url(spki);
    return store::Owner{kCredential, spki, device::owner_fingerprint_of(*der), std::move(uid), kLabel, kRpId};
  }

  clock::testing::Manual time_;
  std::filesystem::path root_;
};

// The hello of an answered ring; fails the test for a refusal.
inline Hello hello_of(const RingAnswer& answer) {
  if (const auto* refusal = std::get_if<RingRefusal>(&answer)) {
    ADD_FAILURE() << "ring refused with code " << int(*refusal);
    return {};
  }
  return std::get<Hello>(answer);
}

inline std::string json_text(std::string_view text) {
  std::string out;
  codec::write_string(out, text);
  return out;
}

}  // namespace kivo_assist::verifier_core::testing
