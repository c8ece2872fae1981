/*
 * Checks the service's finished-pairing object and its passkey list, turning each usable passkey
 * element into a store::Owner. check_finished validates the account id, cleans the label and hands
 * the passkeys to owners_from. owners_from reads at most max_passkeys elements and runs each
 * through usable, which rejects an element on any failed check. A rejected element is only
 * skipped; it never fails the whole list.
 */
#include "verifier/pairing.hpp"

#include <algorithm>

#include "state/device.hpp"
#include "state/locallog.hpp"

namespace kivo_assist::pairing {

namespace {

// Only letters, digits, '-' and '_' are accepted, in 1 to max_credential_id bytes.
bool credential_id_ok(std::string_view id) {
  if (id.empty() || id.size() > max_credential_id) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool uid_ok(std::string_view uid) {
  if (uid.empty() || uid.size() > max_uid) return false;
  return std::all_of(uid.begin(), uid.end(), [](char c) {
    // Cast so bytes above 0x7F compare as large values rather than negative chars; the range 0x21
    // to 0x7E excludes space and control bytes.
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

// A missing, repeated or non-string member gives null, so every such case reads as absent to the
// callers.
const std::string* string_member(const codec::Json& object, std::string_view name) {
  const codec::Json* value = object.find_once(name);
  return value != nullptr && value->is_string() ? &value->text() : nullptr;
}

// The owner made of one passkey element, when this Mac can use it.
std::optional<store::Owner> usable(const codec::Json& passkey, const webauthn::Origins& origins) {
  const std::string* id = string_member(passkey, "credential_id");
  if (id == nullptr || !credential_id_ok(*id)) return std::nullopt;
  const std::string* rp_id = string_member(passkey, "rp_id");
  // The rp_id must equal the rp_id of one of the given origin pairs.
  if (rp_id == nullptr || std::none_of(origins.pairs.begin(), origins.pairs.end(),
                                       [&](const webauthn::OriginPair& p) { return p.rp_id == *rp_id; })) {
    return std::nullopt;
  }
  const codec::Json* alg = passkey.find_once("alg");
  // -7 is the COSE identifier for ES256; another algorithm or a non-integer value drops the
  // element.
  if (alg == nullptr || !alg->is_number() || alg->as_i64() != std::optional<std::int64_t>(-7)) return std::nullopt;
  const std::string* key_text = string_member(passkey, "public_key");
  if (key_text == nullptr) return std::nullopt;
  // The key text is stored as received; the decoded DER bytes serve only to check the key and
  // derive the fingerprint.
  std::optional<std::vector<std::uint8_t>> der = device::unb64url(*key_text);
  if (!der || !webauthn::owner_key(*der)) return std::nullopt;
  store::Owner owner;
  owner.credential_id = *id;
  owner.public_key = *key_text;
  owner.fingerprint = device::owner_fingerprint_of(*der);
  owner.rp_id = *rp_id;
  return owner;
}

}  // namespace

std::optional<std::vector<store::Owner>> owners_from(const codec::Json& passkeys, std::string_view uid,
                                                     std::string_view label, const webauthn::Origins& origins) {
  // Non-array input gives nullopt, which check_finished turns into an empty owner list.
  if (!passkeys.is_array()) return std::nullopt;
  std::string clean = locallog::clean_label(label, label_chars);
  std::vector<store::Owner> owners;
  // Elements past the first max_passkeys are never looked at, even when earlier ones were
  // unusable.
  std::size_t seen = std::min(passkeys.items().size(), max_passkeys);
  for (std::size_t i = 0; i < seen; ++i) {
    std::optional<store::Owner> owner = usable(passkeys.items()[i], origins);
    if (!owner) continue;
    owner->uid = std::string(uid);
    owner->account_label = clean;
    owners.push_back(std::move(*owner));
  }
  return owners;
}

Result<VerifiedPair> check_finished(const codec::Json& pairing, const webauthn::Origins& origins) {
  const std::string* uid = string_member(pairing, "uid");
  // The only failure: a uid that is missing, not a string, empty, too long or outside printable
  // ASCII.
  if (uid == nullptr || !uid_ok(*uid)) return fail("wrong_pairing");
  const std::string* label = string_member(pairing, "account_label");
  // A missing or non-string label becomes empty text before cleaning.
  std::string raw_label = label != nullptr ? *label : std::string();
  const codec::Json* passkeys = pairing.find_once("passkeys");
  std::optional<std::vector<store::Owner>> owners =
      owners_from(passkeys != nullptr ? *passkeys : codec::Json(), *uid, raw_label, origins);
  VerifiedPair pair;
  pair.uid = *uid;
  // Cleaned with the same limit owners_from uses, so the pair's label matches each owner's
  // account_label.
  pair.account_label = locallog::clean_label(raw_label, label_chars);
  pair.account_fingerprint = device::account_fingerprint_of(*uid);
  pair.owners = owners ? std::move(*owners) : std::vector<store::Owner>{};
  return pair;
}

}  // namespace kivo_assist::pairing
