// envelope: a session's keys and the sealed wires of its input and state
// messages.
//
// derive() turns a one-time P-256 scalar of ours and the controller's public
// point into three 32-byte keys (P-256 key agreement, HKDF-SHA256 with the
// caller's salt, info "kivo-assist frames", "kivo-assist input c2h",
// "kivo-assist input h2c", in that order). The verifier derives them when it
// accepts a session, hands the frames key to the media role and the input and
// state keys to the agent, whose session gate opens controller input with an
// Opener and seals its own state with a Sealer. The controller does the
// reverse, so every byte of a wire is shared with a remote party:
//
//   wire (536 bytes) = counter (u64 big-endian)
//                      || AES-256-GCM(key, nonce = 0000 || counter, block)
//                      || tag (16 bytes), no associated data
//   block (512 bytes) = payload length n (u16 big-endian, n <= 510)
//                       || payload || zeros
//
// A sealer numbers its wires 1, 2, 3, ...; an opener accepts only counters
// above the last one it accepted (no window). A failed seal or open changes
// nothing. Errors are the words "too_big", "seal_failed", "short", "bad_tag"
// and "replayed". Keys are expanded once per sealer or opener; session keys
// are overwritten with zeros when dropped.
//
// Backlog counts the controller input wires waiting in the agent's event
// queue, the agent's brake on input from the media role.
//
// Thread rules: derive() and unpad() are pure. A Sealer or an Opener belongs
// to one owner and is used by one thread at a time. A Backlog is shared by
// the agent's threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"

struct evp_cipher_ctx_st;

namespace kivo_assist::envelope {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kWireSize = 536;
inline constexpr std::size_t kMaxPayload = 510;

using Key = std::array<std::uint8_t, 32>;
using Block = std::array<std::uint8_t, kBlockSize>;
using Wire = std::array<std::uint8_t, kWireSize>;

// The three keys of one session. One owner at a time: moving copies the
// bytes and wipes the source; dropping wipes all 96 bytes.
class SessionKeys {
 public:
  SessionKeys() = default;
  SessionKeys(SessionKeys&& other) noexcept;
  SessionKeys& operator=(SessionKeys&& other) noexcept;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys();

  Key frames{};  // the room's frame-encryption key (media role)
  Key input{};   // controller -> agent: the agent's Opener
  Key state{};   // agent -> controller: the agent's Sealer

 private:
  void wipe_all();
};

// own_scalar: 32 bytes big-endian, 1 <= d < n. peer_point: the peer's
// uncompressed point (0x04 || X || Y, 65 bytes). The shared x coordinate is
// wiped before returning. Fails with "bad_key" only when the caller breaks
// these requirements (a scalar out of range, a point not on the curve).
Result<SessionKeys> derive(std::span<const std::uint8_t, 32> own_scalar, std::span<const std::uint8_t> peer_point,
                           std::span<const std::uint8_t> salt);

struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};

class Sealer {
 public:
  explicit Sealer(std::span<const std::uint8_t, 32> key);

  // The next wire, numbered with the current counter, which then rises by
  // one. "too_big" for more than 510 bytes, "seal_failed" when the cipher
  // fails or the counter is spent; the counter stays on failure.
  Result<Wire> seal(std::span<const std::uint8_t> payload);
  std::uint64_t next_counter() const { return counter_; }

 private:
  std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> ctx_;
  std::uint64_t counter_ = 1;
};

struct Opened {
  std::uint64_t counter = 0;
  Block block{};
};

class Opener {
 public:
  explicit Opener(std::span<const std::uint8_t, 32> key);

  // "short" unless exactly 536 bytes; "bad_tag" when the tag does not match
  // (checked before the counter); "replayed" when the counter is not above
  // the last accepted one. Only success moves the last accepted counter.
  Result<Opened> open(std::span<const std::uint8_t> wire);
  // The agent reports this to the controller as "seen".
  std::uint64_t last_counter() const { return last_; }

 private:
  std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> ctx_;
  std::uint64_t last_ = 0;
};

// The payload inside a 512-byte block (a view into it), or nothing when the
// block is not exactly what a sealer pads: length above 510, or any non-zero
// byte after the payload.
std::optional<std::span<const std::uint8_t>> unpad(std::span<const std::uint8_t> block);

// ---------------------------------------------------------------------------
// Backlog: how many controller input wires wait in the agent's event queue.
// The agent's media-link reader counts a wire in before queuing it, and the
// agent's loop counts each one out as it takes it; at most kMax wait at once.
// Shared by the agent role's threads; every change is one sequentially
// consistent atomic step.
class Backlog {
 public:
  static constexpr std::uint64_t kMax = 256;

  // Counts one wire in. False, with the count unchanged, when kMax already
  // wait: the value that this very addition returned decides, so two
  // readers can never push the count past kMax together.
  bool try_add() {
    if (count_.fetch_add(1) >= kMax) {
      count_.fetch_sub(1);
      return false;
    }
    return true;
  }
  // Counts one taken wire out.
  void taken() { count_.fetch_sub(1); }
  std::uint64_t load() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace kivo_assist::envelope
