/*
 * Moves frames over a stream descriptor. write_frame_bytes sends a prebuilt frame until every byte
 * is out. read_frame_body reads the 4-byte big-endian header, checks the length, then reads
 * exactly that many body bytes. Both retry after EINTR.
 */
#include "links/ipc.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kivo_assist::ipc {

namespace {

// Reads exactly `n` bytes unless the stream ends first; returns how many
// came, or -1 with errno set.
ssize_t read_exact(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, into + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A zero read is end of stream; the short count lets the caller tell where the stream stopped.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Result<void> write_frame_bytes(int fd, std::string_view frame) {
  // The size test comes first so the subtraction cannot wrap; a 65,540-byte frame passes and
  // 65,541 fails.
  if (frame.size() < kFrameHeader || frame.size() - kFrameHeader > kFrameMax) {
    return fail("frame too big");
  }
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL: a peer that has gone is an error here, never a signal.
    ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<std::optional<std::string>> read_frame_body(int fd) {
  unsigned char head[kFrameHeader];
  ssize_t got = read_exact(fd, reinterpret_cast<char*>(head), sizeof head);
  if (got < 0) return fail(system_text(errno));
  // Zero to three header bytes followed by end of stream all count as a clean end.
  if (static_cast<std::size_t>(got) < sizeof head) return std::optional<std::string>();
  // Header 00 00 01 00 announces a 256-byte body.
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                    (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (n > kFrameMax) return fail("frame too big");
  // The body is allocated only after the length check, so it is at most 65,536 bytes.
  std::string body(n, '\0');
  got = read_exact(fd, body.data(), n);
  if (got < 0) return fail(system_text(errno));
  if (static_cast<std::size_t>(got) < n) return fail("end of stream inside a frame");
  return std::optional<std::string>(std::move(body));
}

}  // namespace kivo_assist::ipc
