// The independent controller (tests/oracles/controller.py) as the other
// side of a Mac's rings: it reads the Mac's device key from its state folder
// and signs grants with one fixed passkey of the paired account, whose
// listing `peer_passkeys` gives as the service sends it.
//
//   nlohmann::json grant = controller_peer(state, cases)["results"][0];
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "state/device.hpp"
#include "support.hpp"
#include "verifier/webauthn.hpp"

namespace kivo_assist::testing {

inline const std::string kPeerCredential = "cred-1";
inline const std::string kPeerPasskeySecret = "5f1e0c9a3b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f1a3c5e7b9d2f";

// The controller's answer to `cases` (its input format), for the Mac whose
// state folder is `state`; null when it fails.
inline nlohmann::json controller_peer(const std::filesystem::path& state, const nlohmann::json& cases) {
  const std::string raw = read_file((state / "device_key").string());
  const auto& origin = webauthn::build_origins().pairs.front();
  const nlohmann::json input = {
      {"device_secret", device::hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()))},
      {"origin", origin.origin},
      {"rp_id", origin.rp_id},
      {"credential_id", kPeerCredential},
      {"passkey_secret", kPeerPasskeySecret},
      {"cases", cases}};
  std::string output;
  if (run_with_input(python("controller.py"), input.dump(), output) != 0) return nullptr;
  return nlohmann::json::parse(output, nullptr, false);
}

// The account's passkeys, the controller's among them, as the service lists them.
inline nlohmann::json peer_passkeys(const std::filesystem::path& state) {
  return nlohmann::json::array({{{"credential_id", kPeerCredential},
                                 {"rp_id", webauthn::build_origins().pairs.front().rp_id},
                                 {"alg", -7},
                                 {"public_key", controller_peer(state, nlohmann::json::array())["public_key"]}}});
}

}  // namespace kivo_assist::testing
