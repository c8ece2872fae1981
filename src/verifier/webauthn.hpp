// webauthn: the check of the passkey assertion that every grant of the
// paired account carries.
//
// The controller's browser asked one of the account's passkeys to sign a
// challenge derived from the grant text. verify_assertion checks that
// assertion against the exact grant text, the passkey's public key kept in
// the owners list and the web origins and relying-party id this build
// accepts. It answers nothing on success, else one short refusal token
// that the decision core logs and puts into its signed verdict. The steps
// run in a fixed order and stop at the first failure:
//
//   client_data_not_json, wrong_type, wrong_origin, wrong_top_origin,
//   wrong_challenge, short_authenticator_data, wrong_rp_id,
//   user_not_present, user_not_verified, signature_not_der, bad_signature
//
// The client data JSON is whatever the browser wrote: its member order and
// any members beyond those read do not matter. A member read here that
// appears more than once is ambiguous and fails the step that reads it.
//
// Called by the decision core (own grants) and by the pairing checks
// (owner_key). No state, no input or output.
//
// Thread rules: pure functions; PublicKey is immutable once made and may be
// shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/result.hpp"

struct evp_pkey_st;

namespace kivo_assist::webauthn {

// One accepted web origin and the relying-party id passkeys are bound to.
struct OriginPair {
  std::string origin;  // "https://host", as the browser writes it
  std::string rp_id;   // the service's bare domain
};

// The web origins this build accepts: two pairs sharing one relying-party
// id, and the top-level origins accepted when the ceremony ran inside a
// cross-origin frame.
struct Origins {
  std::vector<OriginPair> pairs;
  std::vector<std::string> top_origins;
};

// The build's own values (see cmake/constants.cmake).
const Origins& build_origins();

// A P-256 public key, checked to lie on the curve.
class PublicKey {
 public:
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend std::optional<PublicKey> owner_key(std::span<const std::uint8_t> der);
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// The key of a DER SubjectPublicKeyInfo, or nullopt unless the bytes are
// exactly one P-256 key on the curve.
std::optional<PublicKey> owner_key(std::span<const std::uint8_t> der);

// The bytes of `name` in `object` when it is present once, a string, and
// URL-safe Base64 without padding; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> field(const codec::Json& object, std::string_view name);

// Whether the ceremony's framing is acceptable: "crossOrigin" absent, null
// or false; or true with "topOrigin" one of `top_origins`. Any other value
// (a string "false" included) is not.
bool frame_allowed(const codec::Json& client_data, std::span<const std::string> top_origins);

// Success, or the token of the first failing step (see above). `grant` is
// the grant text exactly as received; `assertion` the object with
// "client_data_json", "authenticator_data" and "signature".
Result<void> verify_assertion(std::string_view grant, const codec::Json& assertion,
                              const std::optional<PublicKey>& owner, const Origins& origins);

}  // namespace kivo_assist::webauthn
