// link: one end of a process link, framed messages on a connected Unix
// stream socket with a reader thread and a writer thread.
//
// Every role opens each of its links with `link::open`, naming the message
// type it reads and the one it writes (any type the codec knows):
//
//   auto tx = link::open<ipc::UiCommand, ipc::Snapshot>(
//       fd, [queue, gen](std::optional<ipc::UiCommand> command) {
//         queue->push(Event::Ui{gen, std::move(command)});  // nullopt: link gone
//       });
//   if (!tx.ok()) ...;              // "link: {}"; the descriptor is closed
//   tx->send(snapshot);             // never blocks, never fails
//
// Reading. The handler runs on the reader thread, which is detached at once
// and may call it before `open` returns. It gets every message in arrival
// order, each only after the previous call returned, and then exactly once
// std::nullopt: when the peer ends the stream, on any I/O error, on a frame
// announcing more than ipc::kFrameMax bytes, or on a body that is not one
// message of the incoming type. Nothing is retried and no error is shown.
// After its last call the handler is destroyed on that thread, releasing
// what it captured. It must return promptly: while it runs the link reads
// nothing more.
//
// Writing. `send` encodes the message on the caller's thread and queues its
// frame on an unbounded queue; the writer thread writes the queued frames in
// queue order (also when several threads send), as many per write as the
// socket takes, never cutting a frame into separate buffers. `pending()` counts messages given to `send` and not yet written:
// `send` adds one before queuing, the writer subtracts one after each frame
// is written. The media role reads it to brake controller input.
//
// A writer that fails (an I/O error, or a message whose JSON is longer than
// ipc::kFrameMax) shuts the socket down in both directions and drops its
// queue: the peer sees the end of the stream and this end's reader ends
// too, so both ends take their link-lost path and no message is lost
// silently. Later sends are dropped but still raise `pending()`.
//
// Ending. `flush_and_close` closes the queue and waits until everything
// queued before it has been written (or the writer failed); later sends are
// dropped without raising `pending()`. `shutdown` shuts the socket down for
// reading and writing at once (stopping a crew): both readers see the end.
// Destroying a LinkTx closes its queue (the writer still writes what was
// queued, unwaited) and its descriptor. The link ends for the peer only once
// this end's reader, writer and LinkTx are all gone, or `shutdown` is called,
// or the process ends.
//
// Thread rules: `send`, `pending` and `shutdown` may be called from any
// thread at once; `flush_and_close`, moving and destroying need exclusive
// access.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/codec.hpp"
#include "links/ipc.hpp"
#include "base/result.hpp"
#include "links/spawn.hpp"

namespace kivo_assist::link {

// What the reader thread hands its bodies to (the typed handler below).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // One received body; returning false ends the reader (it did not decode).
  virtual bool body(std::string_view text) = 0;
  // The last call, once the reader has stopped.
  virtual void end() = 0;
};

namespace detail {
struct Queue;
}

// The sending half over ready-made frames (ipc::frame_of); LinkTx<Out> is
// its typed face.
class RawTx {
 public:
  RawTx() = default;
  RawTx(RawTx&&) noexcept = default;
  RawTx& operator=(RawTx&&) noexcept;
  ~RawTx();

  void send_frame(std::string frame) const;
  std::uint64_t pending() const;
  void flush_and_close();
  void shutdown() const;

 private:
  friend Result<RawTx> open_raw(int fd, std::unique_ptr<BodySink> sink);
  void close_queue();

  std::shared_ptr<detail::Queue> queue_;
  std::thread writer_;
  spawn::Fd fd_;
};

// Takes the descriptor over (closed on failure). Error: "link: {}" when the
// descriptor cannot be duplicated or a thread cannot be started; the sink
// is then destroyed without being called.
Result<RawTx> open_raw(int fd, std::unique_ptr<BodySink> sink);

// The sending half of a link end whose outgoing messages are Out.
template <class Out>
class LinkTx {
 public:
  LinkTx() = default;
  explicit LinkTx(RawTx raw) : raw_(std::move(raw)) {}

  void send(const Out& message) const { raw_.send_frame(ipc::frame_of(message)); }
  std::uint64_t pending() const { return raw_.pending(); }
  void flush_and_close() { raw_.flush_and_close(); }
  void shutdown() const { raw_.shutdown(); }

 private:
  RawTx raw_;
};

namespace detail {

template <class In, class Handler>
class TypedSink final : public BodySink {
 public:
  explicit TypedSink(Handler handler) : handler_(std::move(handler)) {}
  bool body(std::string_view text) override {
    auto message = codec::decode<In>(text);
    if (!message.ok()) return false;
    handler_(std::optional<In>(std::move(*message)));
    return true;
  }
  void end() override { handler_(std::optional<In>()); }

 private:
  Handler handler_;
};

}  // namespace detail

// Opens a link end on `fd` (taken over in every case): reads In, writes Out.
// `on_message` is called as std::optional<In>; see the top of this file.
template <class In, class Out, class Handler>
Result<LinkTx<Out>> open(int fd, Handler on_message) {
  auto raw = open_raw(fd, std::make_unique<detail::TypedSink<In, Handler>>(std::move(on_message)));
  if (!raw.ok()) return raw.take_error();
  return LinkTx<Out>(std::move(*raw));
}

}  // namespace kivo_assist::link
