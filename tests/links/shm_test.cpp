/*
 * Tests the shared-memory frame region. Its layout is a 4096-byte header page holding magic, slot
 * count, slot size, one unused word and then one state word per slot from byte 16, followed by the
 * slots. The tests cover `create` and `from_fd`, which checks an object's header and size and owns
 * the descriptor whether it accepts it or not. They check that `write_frame` packs a picture's
 * rows into the lowest free slot and marks it 2, while a reader claims a slot by moving it from 2
 * to 3 and frees it by storing 0. Two tests repeat this handover across processes: a script reads
 * the layout, and a forked reader checks pictures for tearing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/codec.hpp"
#include "links/shm.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using shm::Region;
using shm::SlotState;
using shm::Stored;

// F_GETFD returns -1 for a descriptor that is not open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An anonymous shared-memory object with the given header and size.
int object_with(std::uint64_t size, std::uint32_t magic, std::uint32_t count, std::uint32_t slot_size) {
  int fd = memfd_create("ka-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  // Below 12 bytes the header is left unwritten, since a `pwrite` past the end would grow the
  // object beyond the requested size.
  if (size >= 12) {
    std::uint32_t header[3] = {magic, count, slot_size};
    EXPECT_EQ(pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
  }
  return fd;
}

std::vector<std::uint32_t> states_of(const Region& r) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < r.slot_count(); ++i) out.push_back(r.state(i).load());
  return out;
}

// A picture whose every byte tells its row and column, rows `stride` apart,
// the padding between rows filled with 0xEE.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                  std::uint8_t seed = 0) {
  // The last row carries no padding: 16 × 10 with stride 80 needs 9 * 80 + 64 = 784 bytes. Each
  // byte is seed + y * 31 + x, truncated to 8 bits.
  std::vector<std::uint8_t> p(std::size_t{height - 1} * stride + width * 4, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width * 4; ++x)
      p[std::size_t{y} * stride + x] = static_cast<std::uint8_t>(seed + y * 31 + x);
  return p;
}

std::vector<std::uint8_t> packed(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0) {
  // Rows with no padding between them, which is how `write_frame` stores a picture in its slot.
  return picture(width, height, width * 4, seed);
}

TEST(Region, ANewRegionReadsBackFromItsDescriptor) {
  auto made = Region::create(4096 * 3, 3);
  ASSERT_TRUE(made.ok()) << made.error().text;
  auto mapped = Region::from_fd(dup((*made)->fd()));
  ASSERT_TRUE(mapped.ok()) << mapped.error().text;
  EXPECT_EQ((*mapped)->slot_count(), 3u);
  EXPECT_EQ((*mapped)->slot_size(), 4096u * 3);
  // One 4096-byte header page plus 3 slots of 12,288 bytes gives 40,960 bytes.
  EXPECT_EQ((*mapped)->mapped_length(), 4096u * 10);
  EXPECT_EQ(states_of(**mapped), (std::vector<std::uint32_t>{0, 0, 0}));
  // Close-on-exec, and no name left behind under /dev/shm.
  EXPECT_EQ(fcntl((*made)->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char link[64];
  std::string target(64, '\0');
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", (*made)->fd());
  // `readlink` does not add a terminator, so the string is cut to the length it returns.
  target.resize(static_cast<std::size_t>(readlink(link, target.data(), target.size())));
  EXPECT_EQ(target.rfind("/dev/shm/ka", 0), 0u) << target;
  EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
  // The name is "/dev/shm/ka", then 20 more characters, then " (deleted)".
  EXPECT_EQ(target.size(), std::string("/dev/shm/ka").size() + 20 + std::string(" (deleted)").size());
}

TEST(Region, CreateRefusesSizesTheHeaderCannotDescribe) {
  struct Case {
    std::uint64_t slot_size;
    std::uint32_t count;
    bool ok;
  } cases[] = {
      {64, 1, true},       {64, 1020, true},       {64, 0, false},
      {64, 1021, false},   {64, UINT32_MAX, false}, {std::uint64_t{1} << 32, 1, false},
  };
  // At most 1020 slots, because 16 + 1020 * 4 = 4096 fills the header page exactly. A count of 0,
  // more than 1020 slots, or a slot size of 2^32, which the 32-bit header field cannot hold, is
  // refused.
  for (const auto& c : cases) {
    auto r = Region::create(c.slot_size, c.count);
    EXPECT_EQ(r.ok(), c.ok) << c.slot_size << " x " << c.count;
    if (r.ok()) {
      EXPECT_EQ(states_of(**r), std::vector<std::uint32_t>(c.count, 0));
    }
  }
}

TEST(Region, FromFdChecksTheObjectAndAlwaysOwnsTheDescriptor) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint32_t magic, count, slot_size;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"4095 bytes", 4095, shm::kMagic, 1, 0, "region too small"},
      {"empty", 0, 0, 0, 0, "region too small"},
      {"another magic", 4096 + 100, 0x4B414653, 1, 100, "not a frame region"},
      {"no slots", 4096 + 100, shm::kMagic, 0, 100, "not a frame region"},
      {"one byte short", 4096 + 3 * 100 - 1, shm::kMagic, 3, 100, "not a frame region"},
      {"exact size", 4096 + 3 * 100, shm::kMagic, 3, 100, nullptr},
      {"larger than needed", 4096 * 4, shm::kMagic, 3, 100, nullptr},
      // 1,021 state words would run into slot 0: refused even though the
      // object is large enough for the slots.
      {"1021 slots", 4096 + 1021 * 4, shm::kMagic, 1021, 4, "not a frame region"},
      {"1020 slots", 4096 + 1020 * 4, shm::kMagic, 1020, 4, nullptr},
      {"slot bytes overflow 32 bits", 4096 * 2, shm::kMagic, 2, 0x80000000u, "not a frame region"},
  };
  // "one byte short" has 4395 bytes where 4096 + 3 * 100 = 4396 are needed. In "slot bytes
  // overflow", 2 × 0x80000000 is 2^32, which does not fit in 32 bits. Every case, refused or not,
  // must end with the descriptor closed.
  for (const auto& c : cases) {
    int fd = object_with(c.size, c.magic, c.count, c.slot_size);
    auto r = Region::from_fd(fd);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text, c.error) << c.what;
      EXPECT_FALSE(fd_is_open(fd)) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
      // The mapping covers the whole object, spare bytes included: 16,384 bytes in "larger than
      // needed".
      EXPECT_EQ((*r)->mapped_length(), c.size) << c.what;
      EXPECT_TRUE(fd_is_open(fd)) << c.what;
      r = Error{};  // dropping the region closes its descriptor
      EXPECT_FALSE(fd_is_open(fd)) << c.what;
    }
  }
  auto bad = Region::from_fd(-1);
  ASSERT_FALSE(bad.ok());
  // -1 is refused by `fstat`, and the call's name prefixes the error text.
  EXPECT_EQ(bad.error().text, "fstat: Bad file descriptor");
}

TEST(Region, WritesOnlyPicturesThatFitAndAreWhole) {
  // 1920 × 1440 × 4 = 11,059,200 bytes. `big` is one row longer, so only the case's own length
  // limits the source.
  constexpr std::uint64_t kSlot = 1920 * 1440 * 4;
  auto r = Region::create(kSlot, 3);
  ASSERT_TRUE(r.ok());
  Region& region = **r;
  std::vector<std::uint8_t> big(kSlot + 1920 * 4, 1);
  struct Case {
    const char* what;
    std::uint32_t width, height, stride;
    std::size_t source;
  } refused[] = {
      {"1920 x 1441", 1920, 1441, 1920 * 4, big.size()},
      {"no width", 0, 10, 64, big.size()},
      {"no height", 16, 0, 64, big.size()},
      {"stride below the row", 16, 10, 63, big.size()},
      {"source one byte short", 16, 10, 80, 9 * 80 + 64 - 1},
      {"width of 2^30", 1u << 30, 1, UINT32_MAX, big.size()},
      {"row product beyond 32 bits", 0x7FFFFFFF / 4 + 1, 2, UINT32_MAX, big.size()},
  };
  // Every refused picture leaves every state word at 0. For 1920 × 1441 the 1441 rows of 7680
  // bytes overflow the slot. A stride of 63 is below 16 × 4 = 64. 783 bytes is one short of 784.
  // 2^30 × 4 is 2^32. 0x20000000 × 4 = 2^31 per row, doubled by a height of 2, reaches 2^32.
  for (const auto& c : refused) {
    EXPECT_EQ(region.write_frame(c.width, c.height, c.stride, std::span(big).first(c.source)), std::nullopt)
        << c.what;
    EXPECT_EQ(states_of(region), (std::vector<std::uint32_t>{0, 0, 0})) << c.what;
  }
  // The largest capture fills a slot exactly; a last row of only row-length
  // bytes is enough.
  EXPECT_EQ(region.write_frame(1920, 1440, 1920 * 4, std::span(big).first(kSlot)), (Stored{0, 1920 * 4}));
  EXPECT_EQ(region.write_frame(16, 10, 80, std::span(big).first(9 * 80 + 64)), (Stored{1, 64}));
  EXPECT_EQ(states_of(region), (std::vector<std::uint32_t>{2, 2, 0}));
}

TEST(Region, PacksRowsAndTakesTheLowestFreeSlot) {
  auto r = Region::create(64 * 4 * 8, 3);
  ASSERT_TRUE(r.ok());
  Region& region = **r;
  // A stride of 292 leaves 36 padding bytes per row, which must not be copied; each slot of 2048
  // bytes holds the packed 64 × 8 picture exactly.
  const std::uint32_t width = 64, height = 8, stride = width * 4 + 36;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto src = picture(width, height, stride, static_cast<std::uint8_t>(i));
    EXPECT_EQ(region.write_frame(width, height, stride, src), (Stored{i, width * 4}));
    auto want = packed(width, height, static_cast<std::uint8_t>(i));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), region.slot(i).begin())) << i;
  }
  // Ready, being read, ready: nothing is free, the picture is dropped and
  // no state word moves.
  region.state(1).store(static_cast<std::uint32_t>(SlotState::BeingRead));
  auto before = std::vector<std::uint8_t>(region.slot(0).begin(), region.slot(0).end());
  EXPECT_EQ(region.write_frame(width, height, stride, picture(width, height, stride, 9)), std::nullopt);
  EXPECT_EQ(states_of(region), (std::vector<std::uint32_t>{2, 3, 2}));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), region.slot(0).begin()));

  // Slot 0 read and freed while 1 and 2 are in use: the next picture goes there.
  std::uint32_t ready = 2;
  // Moving 2 to 3 and then storing 0 is a reader taking and releasing slot 0, which becomes the
  // lowest free slot.
  ASSERT_TRUE(region.state(0).compare_exchange_strong(ready, 3));
  region.state(0).store(0);
  EXPECT_EQ(region.write_frame(width, height, width * 4, packed(width, height, 7)), (Stored{0, width * 4}));
  EXPECT_EQ(states_of(region), (std::vector<std::uint32_t>{2, 3, 2}));
}

// The shape `shm_read.py`'s output is decoded into, with fields matched by name through
// `fields()`.
struct PythonView {
  std::uint32_t magic, count, slot_size, unused;
  std::vector<std::uint32_t> states;
  bool rest_zero;
  std::uint64_t size;
  std::vector<std::string> slots;
  static constexpr auto fields() {
    return std::tuple{codec::field("magic", &PythonView::magic),         codec::field("count", &PythonView::count),
                      codec::field("slot_size", &PythonView::slot_size), codec::field("unused", &PythonView::unused),
                      codec::field("states", &PythonView::states),       codec::field("rest_zero", &PythonView::rest_zero),
                      codec::field("size", &PythonView::size),           codec::field("slots", &PythonView::slots)};
  }
};

// Two lowercase digits per byte: 0xA5 becomes "a5".
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Another process, reading the layout by itself, finds the header, the state
// words and the packed rows.
TEST(Region, AnotherProcessFindsHeaderStatesAndPackedRows) {
  // Rows of 5 × 4 = 20 bytes, with 4 padding bytes at stride 24, pack into 60 bytes. The script is
  // given 64, and each slot is compared over 64 bytes, the last 4 zero.
  const std::uint32_t width = 5, height = 3, stride = 24, slot_size = 256;
  auto r = Region::create(slot_size, 4);
  ASSERT_TRUE(r.ok());
  Region& region = **r;
  ASSERT_EQ(region.write_frame(width, height, stride, picture(width, height, stride, 1)), (Stored{0, 20}));
  ASSERT_EQ(region.write_frame(width, height, width * 4, packed(width, height, 2)), (Stored{1, 20}));
  region.state(1).store(static_cast<std::uint32_t>(SlotState::BeingRead));

  // `dup` gives a descriptor without close-on-exec, so the script's process inherits it.
  int inherited = dup(region.fd());  // without close-on-exec
  std::string output;
  int status = testing::run_with_input(testing::python("shm_read.py") + " " + std::to_string(inherited) + " 64", "",
                                       output);
  close(inherited);
  ASSERT_EQ(status, 0) << output;
  auto view = codec::decode<PythonView>(output);
  ASSERT_TRUE(view.ok()) << view.error().text << "\n" << output;
  EXPECT_EQ(view->magic, 0x4B414652u);
  EXPECT_EQ(view->count, 4u);
  EXPECT_EQ(view->slot_size, slot_size);
  EXPECT_EQ(view->unused, 0u);
  EXPECT_EQ(view->states, (std::vector<std::uint32_t>{2, 3, 0, 0}));
  EXPECT_TRUE(view->rest_zero);
  // The header page plus 4 slots of 256 bytes: 5120.
  EXPECT_EQ(view->size, 4096u + 4 * slot_size);
  auto first = packed(width, height, 1), second = packed(width, height, 2);
  first.resize(64, 0);
  second.resize(64, 0);
  ASSERT_EQ(view->slots.size(), 4u);
  EXPECT_EQ(view->slots[0], hex(first));
  EXPECT_EQ(view->slots[1], hex(second));
  // Slot 2 was never written: 64 zero bytes give 128 '0' digits.
  EXPECT_EQ(view->slots[2], std::string(128, '0'));
}

// A writer and a reader in two processes hand thousands of pictures over by
// the slot protocol; the reader must never see a picture half written or
// overwritten while it reads.
TEST(Region, HandsPicturesOverBetweenProcessesWithoutTearing) {
  const std::uint32_t width = 256, height = 64;
  // 256 × 4 × 64 = 65,536 bytes, one slot exactly, with 3 slots.
  const std::size_t bytes = std::size_t{width} * 4 * height;
  auto r = Region::create(bytes, 3);
  ASSERT_TRUE(r.ok());
  int notes[2], results[2];
  ASSERT_EQ(pipe(notes), 0);
  ASSERT_EQ(pipe(results), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(notes[1]);
    close(results[0]);
    // The forked child maps the region again from its own copy of the descriptor.
    auto mine = Region::from_fd(dup((*r)->fd()));
    std::uint32_t received = 0, torn = 0, stale = 0;
    std::uint32_t note[2];  // slot, sequence number; slot UINT32_MAX ends
    while (mine.ok() && read(notes[0], note, sizeof note) == static_cast<ssize_t>(sizeof note) &&
           note[0] != UINT32_MAX) {
      Region& region = **mine;
      std::uint32_t expected = 2;
      // The acquire-release exchange from 2 to 3 claims the slot and makes the writer's bytes
      // visible. A slot not in state 2 is counted as stale.
      if (!region.state(note[0]).compare_exchange_strong(expected, 3, std::memory_order_acq_rel)) {
        ++stale;
        continue;
      }
      auto slot = region.slot(note[0]);
      const std::uint8_t want = static_cast<std::uint8_t>(note[1]);
      // Samples every 61st byte; each must equal the sequence number's low byte, or the picture
      // counts as torn.
      for (std::size_t i = 0; i < bytes; i += 61)
        if (slot[i] != want) {
          ++torn;
          break;
        }
      // The release store hands the slot back, and only then may `write_frame` pick it again.
      region.state(note[0]).store(0, std::memory_order_release);
      ++received;
    }
    std::uint32_t report[3] = {received, torn, stale};
    ssize_t w = write(results[1], report, sizeof report);
    // `_exit` skips the exit handlers and stdio flushes copied from the parent's test process.
    _exit(mine.ok() && w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  close(notes[0]);
  close(results[1]);
  std::vector<std::uint8_t> frame(bytes);
  std::uint32_t sent = 0, dropped = 0;
  for (std::uint32_t seq = 1; seq <= 20'000; ++seq) {
    std::memset(frame.data(), static_cast<int>(seq & 0xFF), frame.size());
    auto stored = (*r)->write_frame(width, height, width * 4, frame);
    // All 3 slots ready or being read: the picture is dropped and no note is sent.
    if (!stored) {
      ++dropped;
      continue;
    }
    std::uint32_t note[2] = {stored->slot, seq};
    ASSERT_EQ(write(notes[1], note, sizeof note), static_cast<ssize_t>(sizeof note));
    ++sent;
  }
  // The UINT32_MAX slot ends the child's loop.
  std::uint32_t end[2] = {UINT32_MAX, 0};
  ASSERT_EQ(write(notes[1], end, sizeof end), static_cast<ssize_t>(sizeof end));
  close(notes[1]);
  std::uint32_t report[3] = {};
  ASSERT_EQ(read(results[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report[0], sent);
  EXPECT_EQ(report[1], 0u) << "torn pictures";
  // A slot is noted only after it was written, and only the reader frees it after taking its note,
  // so no note can find its slot already reused.
  EXPECT_EQ(report[2], 0u);
  EXPECT_EQ(sent + dropped, 20'000u);
  EXPECT_GT(sent, 0u);
}

}  // namespace
}  // namespace kivo_assist
