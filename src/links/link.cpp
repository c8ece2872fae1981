#include "links/link.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kivo_assist::link {

namespace detail {

// The outgoing queue, shared by the sending half and the writer thread.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> frames;
  bool closed = false;         // the sending side has gone
  bool writer_gone = false;    // the writer failed: nothing is taken any more
  std::atomic<std::uint64_t> pending{0};
};

}  // namespace detail

namespace {

// Writes a batch of frames, as many per call as the socket takes, and
// lowers `pending` by the frames completed after each call. False at the
// first failure: a frame over the limit (those before it are written) or a
// failing call.
bool write_batch(int fd, const std::deque<std::string>& batch, std::atomic<std::uint64_t>& pending) {
  constexpr std::size_t kPerCall = 64;
  std::size_t first = 0;   // the first frame not yet fully written
  std::size_t offset = 0;  // how much of it is
  while (first < batch.size()) {
    iovec parts[kPerCall];
    std::size_t count = 0;
    for (std::size_t i = first; i < batch.size() && count < kPerCall; ++i) {
      if (batch[i].size() > ipc::kFrameHeader + ipc::kFrameMax) break;
      std::size_t skip = i == first ? offset : 0;
      parts[count++] = {const_cast<char*>(batch[i].data()) + skip, batch[i].size() - skip};
    }
    if (count == 0) return false;
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a peer that has gone is an error here, never a signal.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(n);
    std::uint64_t completed = 0;
    while (left > 0) {
      std::size_t rest = batch[first].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      offset = 0;
      ++first;
      ++completed;
    }
    if (completed > 0) pending.fetch_sub(completed);
  }
  return true;
}

void write_loop(std::shared_ptr<detail::Queue> queue, spawn::Fd fd) {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->frames.empty() || queue->closed; });
      if (queue->frames.empty()) return;
      batch.swap(queue->frames);
    }
    if (!write_batch(fd.get(), batch, queue->pending)) {
      {
        std::lock_guard lock(queue->mutex);
        queue->writer_gone = true;
        queue->frames.clear();
      }
      // Every later message is lost: end the link for both sides rather
      // than leave a socket that reads on while nothing gets through.
      ::shutdown(fd.get(), SHUT_RDWR);
      return;
    }
    batch.clear();
  }
}

// Reads frames through one buffer, so that one call often brings several.
// Every failure ends the reader alike (end of stream, an I/O error, a frame
// over the limit, a body that does not decode), so reading ahead of a frame
// that is then refused loses nothing.
void read_loop(std::unique_ptr<BodySink> sink, spawn::Fd fd) {
  std::vector<char> buf(2 * (ipc::kFrameHeader + ipc::kFrameMax));
  std::size_t begin = 0, end = 0;
  // Makes `need` bytes from `begin` on available; false when the stream
  // ends or fails first.
  auto fill = [&](std::size_t need) {
    if (buf.size() - begin < need) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    while (end - begin < need) {
      ssize_t n = read(fd.get(), buf.data() + end, buf.size() - end);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (;;) {
    if (begin == end) begin = end = 0;
    if (!fill(ipc::kFrameHeader)) break;
    const auto* head = reinterpret_cast<const unsigned char*>(buf.data() + begin);
    std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                    (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    if (n > ipc::kFrameMax) break;
    if (!fill(ipc::kFrameHeader + n)) break;
    std::string_view body(buf.data() + begin + ipc::kFrameHeader, n);
    begin += ipc::kFrameHeader + n;
    if (!sink->body(body)) break;
  }
  sink->end();
}

}  // namespace

RawTx& RawTx::operator=(RawTx&& other) noexcept {
  if (this != &other) {
    close_queue();
    queue_ = std::move(other.queue_);
    writer_ = std::move(other.writer_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

RawTx::~RawTx() { close_queue(); }

void RawTx::close_queue() {
  if (queue_) {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
    }
    queue_->ready.notify_one();
  }
  // Nobody waits for a writer left behind; it ends once the queue is empty.
  if (writer_.joinable()) writer_.detach();
}

void RawTx::send_frame(std::string frame) const {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->pending.fetch_add(1);
    if (queue_->writer_gone) return;
    queue_->frames.push_back(std::move(frame));
  }
  queue_->ready.notify_one();
}

std::uint64_t RawTx::pending() const {
  return queue_ ? queue_->pending.load(std::memory_order_acquire) : 0;
}

void RawTx::flush_and_close() {
  std::thread writer = std::move(writer_);
  close_queue();
  if (writer.joinable()) writer.join();
}

void RawTx::shutdown() const {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<RawTx> open_raw(int fd, std::unique_ptr<BodySink> sink) {
  spawn::Fd own(fd);
  spawn::Fd reader_fd(fcntl(own.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader_fd) return system_error("link", errno);
  spawn::Fd writer_fd(fcntl(own.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer_fd) return system_error("link", errno);

  RawTx tx;
  tx.queue_ = std::make_shared<detail::Queue>();
  tx.fd_ = std::move(own);
  // The writer starts first: when the reader cannot start, closing the
  // queue ends the writer and the handler is never called.
  try {
    tx.writer_ = std::thread(write_loop, tx.queue_, std::move(writer_fd));
  } catch (const std::system_error& e) {
    return fail("link: " + e.code().message());
  }
  try {
    std::thread(read_loop, std::move(sink), std::move(reader_fd)).detach();
  } catch (const std::system_error& e) {
    return fail("link: " + e.code().message());
  }
  return tx;
}

}  // namespace kivo_assist::link
