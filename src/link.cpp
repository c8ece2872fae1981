#include "link.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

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

std::string link_error(int err) { return "link: " + std::system_category().message(err); }

void write_loop(std::shared_ptr<detail::Queue> queue, spawn::Fd fd) {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->frames.empty() || queue->closed; });
      if (queue->frames.empty()) return;
      batch.swap(queue->frames);
    }
    for (const std::string& frame : batch) {
      if (!ipc::write_frame_bytes(fd.get(), frame).ok()) {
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
      queue->pending.fetch_sub(1);
    }
    batch.clear();
  }
}

void read_loop(std::unique_ptr<BodySink> sink, spawn::Fd fd) {
  for (;;) {
    auto body = ipc::read_frame_body(fd.get());
    if (!body.ok() || !*body) break;
    if (!sink->body(**body)) break;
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
  if (!reader_fd) return fail(link_error(errno));
  spawn::Fd writer_fd(fcntl(own.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer_fd) return fail(link_error(errno));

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
