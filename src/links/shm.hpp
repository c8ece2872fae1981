// shm: the shared-memory frame region that carries captured pictures from the
// agent (the writer) to the media role (the reader) without a lock.
//
// One POSIX shared-memory object, unlinked at once: a 4096-byte header
// (magic 0x4B414652, slot count, slot size, then one 32-bit state word per
// slot at 16 + 4i) followed by the slots, each holding one BGRA picture with
// packed rows. Header fields are native-endian. A slot moves
// free -> being written -> ready -> being read -> free, each step by one
// compare-and-swap (or release store) on its state word; which slot is fresh
// travels separately in the agent's "frame" message.
//
// The verifier creates the region (create) and hands the descriptor to the
// agent and the media role, which map it (from_fd). The agent's capture
// output calls write_frame; the media role's reader claims a ready slot by
// moving its word from 2 to 3 with acquire-release ordering, reads the
// bytes, and stores 0 with release ordering (state() and slot() give it the
// word and the bytes).
//
// Thread rules: a Region is shared between threads by shared_ptr; every
// member is safe from any thread. Only state words are atomic; the protocol
// alone protects the picture bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kivo_assist::shm {

inline constexpr std::uint32_t kMagic = 0x4B414652;
inline constexpr std::size_t kHeaderSize = 4096;
// The state words must fit in the header: (4096 - 16) / 4.
inline constexpr std::uint32_t kMaxSlots = 1020;

enum class SlotState : std::uint32_t { Free = 0, BeingWritten = 1, Ready = 2, BeingRead = 3 };

struct Stored {
  std::uint32_t slot;
  std::uint32_t row_length;  // width * 4: the stride to announce
  bool operator==(const Stored&) const = default;
};

class Region {
 public:
  // A new region of `slot_count` slots (1 to 1,020) of `slot_size` bytes
  // (below 2^32), all free. Errors: "shm_open: ...", "ftruncate: ...",
  // "mmap: ...", or "frame region: ..." for sizes out of range.
  static Result<std::shared_ptr<Region>> create(std::uint64_t slot_size, std::uint32_t slot_count);

  // Maps a region received as a descriptor and takes the descriptor over:
  // on success the region owns it, on every failure it is closed. Errors:
  // "fstat: ...", "region too small", "mmap: ...", "not a frame region".
  static Result<std::shared_ptr<Region>> from_fd(int fd);

  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Copies a width x height BGRA picture, whose rows start `stride` bytes
  // apart in `source`, packed into the lowest-numbered free slot and marks
  // it ready. Nothing (and nothing touched) for a picture that does not fit
  // or is malformed, or when no slot is free.
  std::optional<Stored> write_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                    std::span<const std::uint8_t> source);

  // The same in two steps, for a writer that fills the slot in place (the
  // display server writing a capture straight into it): claim_slot moves
  // the lowest-numbered free slot to being written and returns it (nothing
  // when none is free or a width x height picture would not fit a slot);
  // the writer fills slot() with packed rows, then publish_slot marks it
  // ready, or abandon_slot frees it again unfilled.
  std::optional<std::uint32_t> claim_slot(std::uint32_t width, std::uint32_t height);
  void publish_slot(std::uint32_t slot);
  void abandon_slot(std::uint32_t slot);

  // The mapping: the header at base(), slot i at base() + 4096 + i * slot size.
  const std::uint8_t* base() const { return base_; }
  int fd() const { return fd_; }
  std::uint32_t slot_count() const { return slot_count_; }
  std::uint64_t slot_size() const { return slot_size_; }
  std::size_t mapped_length() const { return length_; }

  // REQUIRES: slot < slot_count().
  std::atomic_ref<std::uint32_t> state(std::uint32_t slot) const;
  std::span<std::uint8_t> slot(std::uint32_t slot) const;

 private:
  Region(std::uint8_t* base, std::size_t length, std::uint64_t slot_size, std::uint32_t slot_count, int fd)
      : base_(base), length_(length), slot_size_(slot_size), slot_count_(slot_count), fd_(fd) {}

  std::uint8_t* base_;
  std::size_t length_;
  std::uint64_t slot_size_;
  std::uint32_t slot_count_;
  int fd_;
};

}  // namespace kivo_assist::shm
