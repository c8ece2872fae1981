// store: the per-user state folder and the records it keeps.
//
// Each record is a declaration read and written by the codec: keys in the
// order below, compact JSON, read aliases accepted on reading only, a
// field given twice (under one name or both) makes the record unreadable.
// The verifier's decision core owns their content; StateDir loads and saves
// them, one file per record.
//
// StateDir is the folder "Library/Application Support/Kivo Assist" under
// HOME. The verifier opens it once at start and writes every file but
// "banner.json", which the menu-bar interface writes (opening the folder for
// each load or save). Rules for every file but the connections log:
//   - a save replaces the file atomically: ".{name}.tmp" is created
//     exclusively with mode 0600, written, flushed to disk and renamed over
//     the target, then the folder is flushed; a failure reads
//     "{name}: {system text}" and leaves the previous file as it was;
//   - a load never fails: a missing, unreadable or malformed file gives the
//     record's default, silently, and the file stays untouched.
//
// Thread rules: records are plain values. StateDir has no cache or lock:
// every call reads or writes its file anew on the caller's thread; each file
// has one writing process and, within it, one writing thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "base/result.hpp"
#include "state/banner_place.hpp"

namespace kivo_assist::store {

// "account.json": the account this Mac is paired with.
struct Account {
  std::string uid;
  std::string account_label;
  std::string fingerprint;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &Account::uid), codec::field("account_label", &Account::account_label),
                      codec::field("fingerprint", &Account::fingerprint)};
  }
  bool operator==(const Account&) const = default;
};

// "settings.json": the remembered mode and the keep-awake choice.
struct Settings {
  bool armed = false;
  bool keep_awake = false;
  bool help_only = false;
  bool help_turned_off = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("armed", &Settings::armed), codec::field("keep_awake", &Settings::keep_awake),
                      codec::field("help_only", &Settings::help_only).or_default(),
                      codec::field("help_turned_off", &Settings::help_turned_off).or_default()};
  }
  bool operator==(const Settings&) const = default;
};

// An element of "owners.json": one passkey of the paired account.
struct Owner {
  std::string credential_id;
  std::string public_key;  // b64url of the DER SubjectPublicKeyInfo
  std::string fingerprint;
  std::string uid;
  std::string account_label;
  std::string rp_id;  // empty when read without one: such an owner is not usable
  static constexpr auto fields() {
    return std::tuple{codec::field("credential_id", &Owner::credential_id),
                      codec::field("public_key", &Owner::public_key),
                      codec::field("fingerprint", &Owner::fingerprint), codec::field("uid", &Owner::uid),
                      codec::field("account_label", &Owner::account_label),
                      codec::field("rp_id", &Owner::rp_id).or_default()};
  }
  bool operator==(const Owner&) const = default;
};

// A supporter's last attended session; also carried in the snapshot.
struct LastSession {
  std::uint64_t start = 0;
  std::uint64_t minutes = 0;
  bool view_only = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("start", &LastSession::start), codec::field("minutes", &LastSession::minutes),
                      codec::field("view_only", &LastSession::view_only)};
  }
  bool operator==(const LastSession&) const = default;
};

// An element of "supporters.json".
struct Supporter {
  std::string uid;
  std::string verified_name;
  std::string name;
  std::uint64_t remembered_at = 0;
  std::optional<LastSession> last;
  std::uint64_t sessions = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &Supporter::uid), codec::field("verified_name", &Supporter::verified_name),
                      codec::field("name", &Supporter::name),
                      codec::field("remembered_at", &Supporter::remembered_at).read_alias("pinned_at"),
                      codec::field("last", &Supporter::last),
                      codec::field("sessions", &Supporter::sessions).or_default()};
  }
  bool operator==(const Supporter&) const = default;
};

// An element of "never.json" (read element by element, last value wins).
struct NeverEntry {
  std::string uid;
  std::string name;
  std::uint64_t at = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &NeverEntry::uid), codec::field("name", &NeverEntry::name).or_default(),
                      codec::field("at", &NeverEntry::at)};
  }
  bool operator==(const NeverEntry&) const = default;
};

// An element of the attended book's "denials".
struct Denials {
  std::string uid;
  std::vector<std::uint64_t> denials;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &Denials::uid).read_alias("fingerprint"),
                      codec::field("denials", &Denials::denials).or_default()};
  }
  bool operator==(const Denials&) const = default;
};

// An element of the attended book's "hours": one ended attended session.
struct HoursEntry {
  std::string uid;
  std::uint64_t at = 0;
  std::uint64_t minutes = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &HoursEntry::uid).read_alias("fingerprint"),
                      codec::field("at", &HoursEntry::at), codec::field("minutes", &HoursEntry::minutes)};
  }
  bool operator==(const HoursEntry&) const = default;
};

// The after-session summary; also carried in the snapshot.
struct Sheet {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool view_only = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("name", &Sheet::name), codec::field("start", &Sheet::start),
                      codec::field("end", &Sheet::end), codec::field("view_only", &Sheet::view_only)};
  }
  bool operator==(const Sheet&) const = default;
};

// "attended.json": what the attended rules remember. {} is the empty book.
struct AttendedBook {
  std::vector<Denials> denials;
  std::vector<HoursEntry> hours;
  std::uint64_t last_end = 0;
  std::optional<Sheet> sheet;
  static constexpr auto fields() {
    return std::tuple{codec::field("denials", &AttendedBook::denials).or_default().read_alias("backoff"),
                      codec::field("hours", &AttendedBook::hours).or_default(),
                      codec::field("last_end", &AttendedBook::last_end).or_default(),
                      codec::field("sheet", &AttendedBook::sheet)};
  }
  bool operator==(const AttendedBook&) const = default;
};

// The whole content of a file, or the system's text for the failure.
Result<std::string> read_whole(const std::filesystem::path& path);

class StateDir {
 public:
  // HOME, then "Library/Application Support", then "Kivo Assist" (HOME is
  // used as it is; an empty HOME gives a relative path). Error: "no HOME".
  static Result<std::filesystem::path> default_root();

  // Creates the folder and its missing parents, then sets its mode to
  // exactly 0700, also when it already existed. Errors: "state folder: {}",
  // "state folder mode: {}".
  static Result<StateDir> open(std::filesystem::path root);

  const std::filesystem::path& path() const { return root_; }

  // The atomic save of one file of the folder. Error: "{name}: {}".
  Result<void> write_atomic(std::string_view name, std::string_view content) const;

  std::optional<Account> load_account() const;
  Result<void> save_account(const Account& account) const;
  Settings load_settings() const;
  Result<void> save_settings(const Settings& settings) const;
  std::vector<Owner> load_owners() const;
  Result<void> save_owners(const std::vector<Owner>& owners) const;
  std::vector<Supporter> load_supporters() const;
  Result<void> save_supporters(const std::vector<Supporter>& supporters) const;
  // Element by element: an element that does not read is left out, the
  // others keep their order; a key repeated inside an element counts once,
  // with its last value.
  std::vector<NeverEntry> load_never() const;
  Result<void> save_never(const std::vector<NeverEntry>& never) const;
  AttendedBook load_attended() const;
  Result<void> save_attended(const AttendedBook& book) const;
  std::optional<uiview::BannerPlace> load_banner_place() const;
  Result<void> save_banner_place(const uiview::BannerPlace& place) const;

  // Writes "device_id" only when its bytes differ from `id`.
  Result<void> save_device_id(std::string_view id) const;

  // The key stored in "device_key" (32 bytes, big-endian), or a new key
  // saved there when no such file exists. A key file that exists is never
  // rewritten. Errors: "device key file is readable by others" (any group or
  // other permission), "device key: {}" (its status or content cannot be
  // read), "device key is not a P-256 scalar", "device_key: {}" (a new key
  // cannot be saved). Every buffer that held the secret is zeroed.
  Result<device::DeviceKey> load_or_make_device_key() const;

 private:
  explicit StateDir(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace kivo_assist::store
