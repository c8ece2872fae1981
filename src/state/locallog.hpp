// locallog: the hash-chained connections log, "connections.log" in the
// state folder.
//
// One line per event: the lowercase hex SHA-256 of (the previous line's
// hash, a newline, this line's record), a blank, the record as compact JSON
// and a newline; the first line chains from 64 "0" characters. The record is
// a Line: "at" and one of fifteen events tagged by "event", the event's
// fields standing beside "at" in the same object. Lines are only appended;
// verify_file shows the first line at which the chain no longer follows on.
//
// The verifier's decision core owns the one LocalLog of the process: it
// opens it at start, appends every accepted or refused grant, session end,
// attended ask, pairing, switch and supporter change, and reads the accepted
// count and the recent connections for each hello. A line the log cannot
// read (a torn write, a changed byte) is reported through broken_at and
// costs only its own event: every readable line before and after it counts.
//
// clean_id and clean_label clean texts from outside before they are logged,
// signed, stored or shown.
//
// Thread rules: LocalLog has one owner and no lock; call it from one thread.
// The free functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "state/device.hpp"
#include "base/result.hpp"

namespace kivo_assist::locallog {

// A grant of the paired account was accepted.
struct Accepted {
  static constexpr std::string_view tag = "accepted";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  std::string granted_to;
  std::string fingerprint;
  bool view_only = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &Accepted::connection_id),
                      codec::field("granted_to", &Accepted::granted_to),
                      codec::field("fingerprint", &Accepted::fingerprint),
                      codec::field("view_only", &Accepted::view_only)};
  }
  bool operator==(const Accepted&) const = default;
};

// A grant of the paired account failed the grant checks; reason is the
// failed check's word.
struct Refused {
  static constexpr std::string_view tag = "refused";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &Refused::connection_id),
                      codec::field("reason", &Refused::reason)};
  }
  bool operator==(const Refused&) const = default;
};

// A session ended; reason is a session::EndReason word.
struct Ended {
  static constexpr std::string_view tag = "ended";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &Ended::connection_id),
                      codec::field("reason", &Ended::reason)};
  }
  bool operator==(const Ended&) const = default;
};

// A ring turned away because the hourly nonce budget was spent.
struct RingOverBudget {
  static constexpr std::string_view tag = "ring_over_budget";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &RingOverBudget::connection_id)};
  }
  bool operator==(const RingOverBudget&) const = default;
};

// A pairing was committed (armed or help-only).
struct Paired {
  static constexpr std::string_view tag = "paired";
  static constexpr std::string_view tag_key = "event";
  std::string fingerprint;
  std::string granted_to;
  static constexpr auto fields() {
    return std::tuple{codec::field("fingerprint", &Paired::fingerprint),
                      codec::field("granted_to", &Paired::granted_to)};
  }
  bool operator==(const Paired&) const = default;
};

struct Off {
  static constexpr std::string_view tag = "off";
  static constexpr std::string_view tag_key = "event";
  bool operator==(const Off&) const = default;
};

struct On {
  static constexpr std::string_view tag = "on";
  static constexpr std::string_view tag_key = "event";
  bool operator==(const On&) const = default;
};

struct Quit {
  static constexpr std::string_view tag = "quit";
  static constexpr std::string_view tag_key = "event";
  bool operator==(const Quit&) const = default;
};

// An attended grant passed its checks and the local user is being asked.
struct AttendedAsked {
  static constexpr std::string_view tag = "attended_asked";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  std::string uid;
  bool remembered = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &AttendedAsked::connection_id),
                      codec::field("uid", &AttendedAsked::uid),
                      codec::field("remembered", &AttendedAsked::remembered)};
  }
  bool operator==(const AttendedAsked&) const = default;
};

// The local user allowed an attended ask.
struct AttendedAccepted {
  static constexpr std::string_view tag = "attended_accepted";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  std::string uid;
  bool view_only = false;
  bool first_time = false;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &AttendedAccepted::connection_id),
                      codec::field("uid", &AttendedAccepted::uid),
                      codec::field("view_only", &AttendedAccepted::view_only),
                      codec::field("first_time", &AttendedAccepted::first_time)};
  }
  bool operator==(const AttendedAccepted&) const = default;
};

// An attended grant or ask ended without a session.
struct AttendedRefused {
  static constexpr std::string_view tag = "attended_refused";
  static constexpr std::string_view tag_key = "event";
  std::string connection_id;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{codec::field("connection_id", &AttendedRefused::connection_id),
                      codec::field("reason", &AttendedRefused::reason)};
  }
  bool operator==(const AttendedRefused&) const = default;
};

struct SupporterRemembered {
  static constexpr std::string_view tag = "supporter_remembered";
  static constexpr std::string_view tag_key = "event";
  std::string uid;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &SupporterRemembered::uid),
                      codec::field("name", &SupporterRemembered::name)};
  }
  bool operator==(const SupporterRemembered&) const = default;
};

// name is the new name.
struct SupporterRenamed {
  static constexpr std::string_view tag = "supporter_renamed";
  static constexpr std::string_view tag_key = "event";
  std::string uid;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{codec::field("uid", &SupporterRenamed::uid), codec::field("name", &SupporterRenamed::name)};
  }
  bool operator==(const SupporterRenamed&) const = default;
};

// The local user put a supporter on the never-list.
struct SupporterStopped {
  static constexpr std::string_view tag = "supporter_stopped";
  static constexpr std::string_view tag_key = "event";
  std::string uid;
  static constexpr auto fields() { return std::tuple{codec::field("uid", &SupporterStopped::uid)}; }
  bool operator==(const SupporterStopped&) const = default;
};

// The local user removed a remembered supporter.
struct SupporterForgotten {
  static constexpr std::string_view tag = "supporter_forgotten";
  static constexpr std::string_view tag_key = "event";
  std::string uid;
  static constexpr auto fields() { return std::tuple{codec::field("uid", &SupporterForgotten::uid)}; }
  bool operator==(const SupporterForgotten&) const = default;
};

using LogEvent = std::variant<Accepted, Refused, Ended, RingOverBudget, Paired, Off, On, Quit, AttendedAsked,
                              AttendedAccepted, AttendedRefused, SupporterRemembered, SupporterRenamed,
                              SupporterStopped, SupporterForgotten>;

// One record of the log: {"at":...,"event":"...",<the event's fields>}.
struct Line {
  std::uint64_t at = 0;  // wall-clock milliseconds of the event
  LogEvent event;
  static constexpr auto fields() { return std::tuple{codec::field("at", &Line::at), codec::flat(&Line::event)}; }
  bool operator==(const Line&) const = default;
};

// The words of Refused::reason: the grant check that failed.
inline constexpr std::array<std::string_view, 18> kRefusedReasons = {
    "no_assertion",     "grant_not_json",           "client_data_not_json", "wrong_type",
    "wrong_origin",     "wrong_top_origin",         "wrong_challenge",      "short_authenticator_data",
    "wrong_rp_id",      "user_not_present",         "user_not_verified",    "signature_not_der",
    "bad_signature",    "nonce_reused",             "wrong_nonce",          "nonce_expired",
    "wrong_kind",       "wrong_grant"};

// The words of AttendedRefused::reason.
inline constexpr std::array<std::string_view, 19> kAttendedRefusedReasons = {
    "not_allowed", "no_answer",      "no_screen",   "screen_locked", "ui_gone",     "off",         "quit",
    "withdrawn",   "blocked",        "daily_limit", "lookalike",     "not_delivered", "grant_not_json",
    "nonce_reused", "wrong_nonce",   "nonce_expired", "wrong_kind",  "wrong_grant", "bad_name"};

// The hash every chain starts from: 64 "0" characters.
inline constexpr std::string_view kStartHash = "0000000000000000000000000000000000000000000000000000000000000000";

// The hash of a line whose record is `record`, chained from `previous`.
std::string line_hash(std::string_view previous, std::string_view record);

// The first line (1-based) at which the chain of the file breaks, 0 when the
// file cannot be read, nullopt when every line follows on (an empty file
// does). Lines end at "\n", a "\r" before it included; a line breaks the
// chain when it has no blank, is not UTF-8, or its hash text is not exactly
// line_hash(previous hash, the text after its first blank).
std::optional<std::uint64_t> verify_file(const std::filesystem::path& path);

// A connection identifier of exactly 32 ASCII hex digits, unchanged; any
// other text gives "invalid".
std::string clean_id(std::string_view id);

// The text without control characters (U+0000..U+001F, U+007F..U+009F), cut
// after `limit` characters (not bytes). Bytes that are not UTF-8 become
// U+FFFD.
std::string clean_label(std::string_view text, std::size_t limit = 120);

class LocalLog {
 public:
  // Reads the file back line by line: the last line with a blank gives the
  // hash the next line chains from, each readable record is counted, and
  // the chain is checked. Never fails: a file that cannot be read gives the
  // empty log with no broken line.
  static LocalLog open(std::filesystem::path path);

  // Appends one line (creating the file with mode 0600), after a newline
  // when the file does not end in one, so that a torn last line never
  // swallows the new one. Error "log: {}"; nothing in memory changes then.
  Result<void> append(std::uint64_t at, const LogEvent& event);

  // Folds one event into the count and the recent connections.
  void count(std::uint64_t at, const LogEvent& event);

  // At most 5 recent connections, ascending by `at`; at least one refused
  // connection among them whenever one is remembered.
  std::vector<device::RecentEntry> recent() const;

  std::optional<std::uint64_t> broken_at() const { return broken_at_; }
  std::uint64_t accepted_count() const { return accepted_count_; }
  const std::string& last_hash() const { return last_hash_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit LocalLog(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::uint64_t> broken_at_;
  std::filesystem::path path_;
  std::string last_hash_{kStartHash};
  std::deque<device::RecentEntry> recent_accepted_;
  std::deque<device::RecentEntry> recent_refused_;
  std::uint64_t accepted_count_ = 0;
};

}  // namespace kivo_assist::locallog
