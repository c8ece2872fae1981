/*
 * Creates and maps a lock-free frame region shared between processes: a 4096-byte header of magic,
 * slot count, slot size and one 32-bit state word per slot, followed by the slots. create makes a
 * fresh object and writes the header, and from_fd maps one received as a descriptor and checks
 * that header against the mapped length. Writers move a slot from Free to BeingWritten by
 * compare-and-swap, fill it and store Ready. write_frame does this in one call; claim_slot,
 * publish_slot and abandon_slot do it in steps. The Region owns both the mapping and the
 * descriptor until it is destroyed.
 */
#include "links/shm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/device.hpp"

namespace kivo_assist::shm {
namespace {

// A lock-based atomic_ref would guard the word with a lock local to one process, so the other
// process's accesses would not be atomic with it.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free,
              "state words are shared between processes and must be lock-free");

// Slot i's state word lies at 16 + 4i. With 1020 slots the last word is at 4092 and ends exactly
// at the 4096-byte header's end.
constexpr std::size_t kStateOffset = 16;

// The mapping is page-aligned and every offset passed is a multiple of 4, so the word is aligned.
std::uint32_t* header_word(std::uint8_t* base, std::size_t offset) {
  return reinterpret_cast<std::uint32_t*>(base + offset);
}

// Closes `fd` when the mapping fails, so that no failing call leaves it open.
Result<std::uint8_t*> map_or_close(int fd, std::size_t length) {
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    Error e = system_error("mmap", errno);
    close(fd);
    return e;
  }
  return static_cast<std::uint8_t*>(base);
}

}  // namespace


Result<std::shared_ptr<Region>> Region::create(std::uint64_t slot_size, std::uint32_t slot_count) {
  if (slot_count < 1 || slot_count > kMaxSlots)
    return fail("frame region: slot count " + std::to_string(slot_count) + " is not within 1 to 1020");
  if (slot_size > UINT32_MAX)
    return fail("frame region: slot size " + std::to_string(slot_size) + " does not fit in 32 bits");

  // The name only has to be unique for the moment until the unlink below.
  std::string name = "/ka" + device::random_token().substr(0, 20);
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return system_error("shm_open", errno);
  // Unlinking at once leaves the object reachable only through this descriptor and the copies
  // handed on.
  shm_unlink(name.c_str());
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  // slot_size is below 2^32 and slot_count at most 1020, so the product fits in 64 bits. For
  // example, 3 slots of 8,294,400 bytes give 24,883,200 + 4096 bytes.
  std::size_t length = static_cast<std::size_t>(slot_size * slot_count + kHeaderSize);
  // A newly extended shared-memory object reads as zeros, so every state word starts at 0, Free.
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    Error e = system_error("ftruncate", errno);
    close(fd);
    return e;
  }
  std::uint8_t* bytes;
  // On failure map_or_close has already closed fd.
  KA_TRY_ASSIGN(bytes, map_or_close(fd, length));
  *header_word(bytes, 0) = kMagic;
  *header_word(bytes, 4) = slot_count;
  *header_word(bytes, 8) = static_cast<std::uint32_t>(slot_size);
  return std::shared_ptr<Region>(new Region(bytes, length, slot_size, slot_count, fd));
}

Result<std::shared_ptr<Region>> Region::from_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    Error e = system_error("fstat", errno);
    close(fd);
    return e;
  }
  // Below the header size, reading the header words would run past the mapping.
  if (st.st_size < static_cast<off_t>(kHeaderSize)) {
    close(fd);
    return fail("region too small");
  }
  auto length = static_cast<std::size_t>(st.st_size);
  std::uint8_t* bytes;
  KA_TRY_ASSIGN(bytes, map_or_close(fd, length));
  std::uint32_t magic = *header_word(bytes, 0);
  std::uint32_t count = *header_word(bytes, 4);
  std::uint32_t size = *header_word(bytes, 8);
  // More slots than the header has state words for would put state words
  // and picture bytes on top of each other.
  if (magic != kMagic || count == 0 || count > kMaxSlots ||
      std::uint64_t{count} * size + kHeaderSize > std::uint64_t(length)) {
    munmap(bytes, length);
    close(fd);
    return fail("not a frame region");
  }
  return std::shared_ptr<Region>(new Region(bytes, length, size, count, fd));
}

Region::~Region() {
  munmap(base_, length_);
  close(fd_);
}

std::atomic_ref<std::uint32_t> Region::state(std::uint32_t slot) const {
  // No bounds check is made here; slot must be below slot_count_.
  return std::atomic_ref<std::uint32_t>(*header_word(base_, kStateOffset + 4 * std::size_t{slot}));
}

std::span<std::uint8_t> Region::slot(std::uint32_t slot) const {
  // slot is widened to 64 bits by slot_size_, so the offset cannot wrap.
  return {base_ + kHeaderSize + slot * slot_size_, static_cast<std::size_t>(slot_size_)};
}

std::optional<std::uint32_t> Region::claim_slot(std::uint32_t width, std::uint32_t height) {
  // A width below 2^30 keeps width × 4 within 32 bits.
  if (width == 0 || height == 0 || width >= (1u << 30)) return std::nullopt;
  if (std::uint64_t{width} * 4 * height > slot_size_) return std::nullopt;
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    std::uint32_t expected = static_cast<std::uint32_t>(SlotState::Free);
    // The acquire half pairs with a reader's release store of Free, so its last reads of the old
    // picture happen before this slot is overwritten. A failed exchange reads nothing, so relaxed
    // ordering is enough there.
    if (state(i).compare_exchange_strong(expected, static_cast<std::uint32_t>(SlotState::BeingWritten),
                                         std::memory_order_acq_rel, std::memory_order_relaxed))
      return i;
  }
  return std::nullopt;
}

void Region::publish_slot(std::uint32_t slot) {
  // The release makes every byte written into the slot visible to a reader that acquires Ready.
  state(slot).store(static_cast<std::uint32_t>(SlotState::Ready), std::memory_order_release);
}

void Region::abandon_slot(std::uint32_t slot) {
  state(slot).store(static_cast<std::uint32_t>(SlotState::Free), std::memory_order_release);
}

std::optional<Stored> Region::write_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                          std::span<const std::uint8_t> source) {
  if (width == 0 || height == 0 || width >= (1u << 30)) return std::nullopt;
  const std::uint64_t row = std::uint64_t{width} * 4;
  // A stride shorter than a packed row would make source rows overlap.
  if (row * height > slot_size_ || stride < row) return std::nullopt;
  // At most (2^32 - 1)^2 + 2^32: no overflow in 64 bits.
  if (std::uint64_t{source.size()} < std::uint64_t{height - 1} * stride + row) return std::nullopt;

  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    std::uint32_t expected = static_cast<std::uint32_t>(SlotState::Free);
    if (!state(i).compare_exchange_strong(expected, static_cast<std::uint32_t>(SlotState::BeingWritten),
                                          std::memory_order_acq_rel, std::memory_order_relaxed))
      continue;
    std::uint8_t* out = slot(i).data();
    // A packed source is copied in one piece; otherwise each row is copied alone and the padding
    // between rows is dropped.
    if (stride == row) {
      std::memcpy(out, source.data(), row * height);
    } else {
      for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(out + y * row, source.data() + std::size_t{y} * stride, row);
    }
    state(i).store(static_cast<std::uint32_t>(SlotState::Ready), std::memory_order_release);
    return Stored{i, static_cast<std::uint32_t>(row)};
  }
  // Every slot was busy; no state word was changed.
  return std::nullopt;
}

}  // namespace kivo_assist::shm
