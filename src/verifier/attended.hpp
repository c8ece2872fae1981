// attended: what a supporter's grant must be before the Mac even asks, and
// which supporter names a person at the Mac is shown.
//
// A supporter who is not the paired account rings through the service; the
// Mac answers with a nonce and the supporter's side sends a grant without a
// passkey assertion. The decision core calls, in this order:
//   check_grant  - the grant is well formed, fresh and answers this ring
//                  (it reads the nonce book but never burns: the caller
//                  burns the ring's nonce afterwards, whatever the result);
//   mac_rules    - the Mac's own rules: never-list, daily time limit,
//                  look-alike of a remembered supporter;
// and then opens the ask. clean_name also judges the interface's rename.
// controller_key reads the controller's key-agreement key out of any grant,
// own grants included.
//
// Names are UTF-8 and judged code point by code point; a text that is not
// valid UTF-8 is refused as it is, never repaired. Lower-casing is Unicode's
// full mapping with no language rules (ICU's root locale), so one capital
// may become several characters and a final capital sigma becomes "ς".
//
// Refusals are the short tokens the core logs: check_grant's error text is
// one of "grant_not_json", "nonce_reused", "wrong_nonce", "nonce_expired",
// "wrong_kind", "wrong_grant", "bad_name"; mac_rules answers "blocked",
// "daily_limit" or "lookalike".
//
// Thread rules: pure functions over values (check_grant only reads the
// book it is given); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/result.hpp"
#include "state/store.hpp"

namespace kivo_assist::nonces {
class NonceBook;
}

namespace kivo_assist::attended {

// A P-256 public key: its uncompressed point (0x04, x, y), known to lie on
// the curve.
using P256Point = std::array<std::uint8_t, 65>;

// A grant that passed check_grant.
struct Checked {
  std::string granted_to;  // the supporter's account id, printable, 1-128 bytes
  std::string name;        // as the grant gave it, accepted by clean_name
  P256Point controller_key{};
  bool known = false;  // a remembered supporter has this account id
  bool view_only = false;
  bool operator==(const Checked&) const = default;
};

// What the core knows of the ring a grant answers.
struct RingFacts {
  std::string nonce;
  std::string room;       // "assist-room-" and the connection id
  std::string device_id;  // this Mac's device id
  std::string owner_uid;  // the paired account's uid
};

// The fourteen steps run in order and the first failure's token is the
// error. `assertion` is the value that came beside the grant in the grant
// message (null when there was none); `now` is monotonic ms. A grant that
// repeats a member this check reads is "grant_not_json": its meaning would
// depend on the reader.
Result<Checked> check_grant(std::string_view grant_text, const codec::Json& assertion, const RingFacts& ring,
                            const nonces::NonceBook& book, std::uint64_t now,
                            std::span<const store::Supporter> supporters);

// nullopt admits; otherwise "blocked", "daily_limit" or "lookalike".
// `wall_now` is wall-clock ms as the core reckons it.
std::optional<std::string_view> mac_rules(const Checked& grant, std::span<const store::Supporter> supporters,
                                          std::span<const store::NeverEntry> never,
                                          const store::AttendedBook& book, std::uint64_t wall_now);

// The first remembered supporter with another account id than `uid` one of
// whose two names is alike `name`.
std::optional<store::Supporter> lookalike_of(std::string_view name, std::string_view uid,
                                             std::span<const store::Supporter> supporters);

// The name, unchanged, when a person may be shown it: 2 to 40 characters,
// letters of one script among Latin, Hebrew, Cyrillic, Greek and Arabic,
// a few punctuation marks, no double space, no reserved word.
std::optional<std::string> clean_name(std::string_view name);

// The text of a string of 1 to 128 bytes, each 0x21..0x7E.
std::optional<std::string> printable_uid(const codec::Json& value);

// The key in the grant object's "controller_ecdh_pub": URL-safe Base64
// without padding of a 65-byte uncompressed point on P-256.
std::optional<P256Point> controller_key(const codec::Json& grant);

// Every character replaced by the one it is easily taken for (a few Greek
// and Cyrillic capitals and small letters, "m" as "rn", "1", "I" and "|" as
// "l", geresh and U+2019 as an apostrophe). nullopt for invalid UTF-8.
std::optional<std::string> skeleton(std::string_view text);

// a and b look alike: some skeleton of a or of its lower case equals some
// skeleton of b or of its lower case. False when either is invalid UTF-8.
bool alike(std::string_view a, std::string_view b);

// The full lower case of a UTF-8 text, except that capital I with dot above
// becomes a plain "i"; nullopt for invalid UTF-8.
std::optional<std::string> lowercase(std::string_view text);

}  // namespace kivo_assist::attended
