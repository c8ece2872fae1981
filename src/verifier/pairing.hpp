// pairing: what the Mac keeps of a pairing the service reports finished,
// and of the passkey lists the service sends for the paired account.
//
// check_finished accepts the service's finished-pairing object and makes a
// VerifiedPair that waits for the local user's review; owners_from turns a
// passkey list into owner records, keeping only passkeys this Mac can later
// verify an assertion with (ES256 keys on P-256 for this build's
// relying-party id). A bad passkey only shrinks the list; the one refusal
// is "wrong_pairing", for an account id that is not 1 to 128 printable
// ASCII bytes. A member of the service's objects that appears more than
// once counts as unusable.
//
// Called by the decision core when a pairing poll reports "finished" and
// when fresh passkeys arrive for the paired account.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/result.hpp"
#include "state/store.hpp"
#include "verifier/webauthn.hpp"

namespace kivo_assist::pairing {

inline constexpr std::size_t max_passkeys = 20;       // elements read from a list
inline constexpr std::size_t max_credential_id = 1024;  // bytes
inline constexpr std::size_t max_uid = 128;           // bytes
inline constexpr std::size_t label_chars = 120;

// A pairing the service confirmed and the user has not yet committed.
struct VerifiedPair {
  std::string uid;                  // printable ASCII, 1 to 128 bytes
  std::string account_label;        // cleaned, at most 120 characters
  std::string account_fingerprint;  // device::account_fingerprint_of(uid)
  std::vector<store::Owner> owners;  // the usable passkeys, possibly none
  bool operator==(const VerifiedPair&) const = default;
};

// The finished-pairing object ("uid", "account_label", "passkeys"), or the
// token "wrong_pairing".
Result<VerifiedPair> check_finished(const codec::Json& pairing,
                                    const webauthn::Origins& origins = webauthn::build_origins());

// The usable passkeys among the first 20 elements of `passkeys`, in order,
// as owners of the account `uid` labelled `label` (cleaned once); nullopt
// when `passkeys` is not an array.
std::optional<std::vector<store::Owner>> owners_from(const codec::Json& passkeys, std::string_view uid,
                                                     std::string_view label,
                                                     const webauthn::Origins& origins = webauthn::build_origins());

}  // namespace kivo_assist::pairing
