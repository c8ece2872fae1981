// nonces: the book of one-time values handed out with the answer to each
// ring, so that a grant proves it answers this Mac's own recent ring and
// is used once only. It also holds the budget of own rings: at most 20
// nonces for rings of the paired account in any rolling hour.
//
// The decision core owns one book, kept only in memory (a restart forgets
// every nonce and resets the budget). It issues a nonce for every admitted
// ring, checks and burns it when the grant comes, and burns the nonces of
// rings it drops. A nonce is an opaque text here.
//
// Lifecycle: live from issue until burned, then spent for 2 hours counted
// from its last burning, then forgotten. A live nonce that is never burned
// stays live (and stops being fresh 60 s after issue). The spent set is
// swept only by `burn`; the budget queue shrinks only in `issue`.
//
// Times are the caller's monotonic milliseconds; ages saturate (a time in
// the future has age 0).
//
// Thread rules: a plain value; the owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_assist::nonces {

// Which kind of ring a nonce answers. Only `Ring` counts against the budget.
enum class Pool : std::uint8_t { Ring = 0, Attended = 1 };

inline constexpr std::size_t ring_budget = 20;
inline constexpr std::uint64_t budget_window_ms = 3'600'000;
inline constexpr std::uint64_t fresh_ms = 60'000;
inline constexpr std::uint64_t spent_kept_ms = 7'200'000;

struct LiveEntry {
  std::uint64_t issued_at = 0;
  Pool pool = Pool::Ring;
  bool operator==(const LiveEntry&) const = default;
};

class NonceBook {
 public:
  NonceBook() = default;

  // Records an own-ring nonce when the budget allows; false means the
  // budget is spent and nothing was recorded.
  bool issue(std::string_view nonce, std::uint64_t now);
  // Records a supporter's-ring nonce; no budget applies.
  void issue_attended(std::string_view nonce, std::uint64_t now);

  // Live and issued at most 60,000 ms before `now`, whatever its pool.
  bool is_fresh(std::string_view nonce, std::uint64_t now) const;
  bool is_spent(std::string_view nonce) const;
  // The live entry of a nonce (its issue time and pool), if it is live.
  std::optional<LiveEntry> live_entry(std::string_view nonce) const;

  // Uses the nonce up: it leaves the live set (burning one that is not
  // live is allowed), is marked spent at `now` (moving an earlier burning
  // time forward), and every spent entry burned 2 hours or more before
  // `now` is forgotten.
  void burn(std::string_view nonce, std::uint64_t now);

 private:
  std::deque<std::uint64_t> issued_;  // own-ring issue times still counted, oldest first
  std::map<std::string, LiveEntry, std::less<>> live_;
  std::map<std::string, std::uint64_t, std::less<>> spent_;
};

}  // namespace kivo_assist::nonces
