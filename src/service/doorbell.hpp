// doorbell: the verifier's standing connection to the service, over which
// the service pushes rings, grants, withdrawn asks and the answer to the
// device's sign-in.
//
// run is the body of one background task: rounds one after another, each
// (once) getting a device token (the held one while it is fresh, else the
// two-step hello), opening the WebSocket, signing in over Engine.IO and
// Socket.IO and turning the service's events into Doorbell messages, until
// the connection ends; then Offline, a back-off, and the next round. The
// task checks only the shape of what arrives; it decides nothing and
// writes nothing to standard error.
//
// The messages go to the verifier's loop over a queue of 64 (make_queue):
// Token, Offline, Passkeys and AssistId wait for room, Ring, Grant and
// AskOver are dropped when the queue is full, and everything is dropped
// once the receiving end is gone.
//
//   auto [tx, rx] = doorbell::make_queue(pool.get_executor());
//   asio::cancellation_signal stop;
//   asio::co_spawn(pool, doorbell::run(cpi, key, tx),
//                  asio::bind_cancellation_slot(stop.slot(), asio::detached));
//   ...  rx.try_recv() in the loop ...
//   stop.emit(asio::cancellation_type::terminal);   // switched off: aborts
//                                                   // wherever it waits
//
// Thread rules: run and once are coroutines for a multi-threaded executor
// (the verifier's two workers); their network input and output run on a
// strand of it, and no wait blocks a thread. A terminal cancellation of the
// task ends it wherever it waits (a call, the connection, a read, a send,
// the back-off); an Assist ID side task already started runs on until its
// call ends. A Sender may be copied and used from any thread; a Receiver
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/codec.hpp"
#include "base/constants.hpp"
#include "service/cpi.hpp"
#include "service/engineio.hpp"
#include "state/device.hpp"

namespace kivo_assist::doorbell {

// "handshake_ok": the service accepted the device with this token.
struct Token {
  std::string device_token;
  bool operator==(const Token&) const = default;
};
// A round has ended, whatever the cause.
struct Offline {
  bool operator==(const Offline&) const = default;
};
// "assist_device_ring" with a valid ring (ring_of).
struct Ring {
  std::string connection_id;
  std::string room;
  std::string uid;
  codec::Json passkeys;
  bool attended = false;
  bool via_code = false;
  bool operator==(const Ring&) const = default;
};
// A round got a fresh token from the hello.
struct Passkeys {
  std::string uid;
  codec::Json passkeys;
  bool operator==(const Passkeys&) const = default;
};
// The Assist ID side task got an answer.
struct AssistId {
  std::string uid;
  std::optional<std::string> assist_id;
  bool operator==(const AssistId&) const = default;
};
// "assist_device_grant" with a string connection id and grant.
struct Grant {
  std::string connection_id;
  std::string grant;
  codec::Json assertion;  // null when absent
  bool operator==(const Grant&) const = default;
};
// "assist_device_ask_over" with a string connection id.
struct AskOver {
  std::string connection_id;
  bool operator==(const AskOver&) const = default;
};

using Doorbell = std::variant<Token, Offline, Ring, Passkeys, AssistId, Grant, AskOver>;

inline constexpr std::size_t queue_size = 64;

class Receiver;

// The task's end of the queue.
class Sender {
 public:
  // Waits for room; false (the message dropped) when the queue is closed.
  boost::asio::awaitable<bool> send(Doorbell message) const;
  // False (the message dropped) when the queue is full or closed.
  bool try_send(Doorbell message) const;

  struct Channel;

 private:
  friend std::pair<Sender, Receiver> make_queue(boost::asio::any_io_executor, std::size_t);
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

// The verifier's end of the queue; dropping it (or close) closes the queue.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  // The next message if one waits.
  std::optional<Doorbell> try_recv();
  // The next message, waiting for it; none once the queue is closed.
  boost::asio::awaitable<std::optional<Doorbell>> recv();
  void close();

 private:
  friend std::pair<Sender, Receiver> make_queue(boost::asio::any_io_executor, std::size_t);
  explicit Receiver(std::shared_ptr<Sender::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Sender::Channel> channel_;
};

// A queue of `capacity` messages whose waits run on `executor`.
std::pair<Sender, Receiver> make_queue(boost::asio::any_io_executor executor, std::size_t capacity = queue_size);

// The timing of the task. The defaults are the product's; tests shorten them.
struct Settings {
  std::string ws_origin = std::string(constants::service_ws_origin);  // scheme "wss", no trailing slash
  std::chrono::milliseconds open_limit{20'000};     // TCP, TLS and the upgrade
  std::chrono::milliseconds first_read{45'000};     // until the Engine.IO open packet
  std::chrono::milliseconds backoff_start{2'000};   // and after a round that reached "handshake_ok"
  std::chrono::milliseconds backoff_max{300'000};
  std::chrono::milliseconds longest_read{3'600'000};  // bound of ping interval + ping timeout
};

// The device token kept across the rounds of one task.
struct HeldToken {
  std::optional<std::string> token;
  std::uint64_t expires = 0;  // wall-clock ms; 0 when the hello gave none

  // The token while wall_now + 60,000 < expires.
  std::optional<std::string> usable(std::uint64_t wall_now) const;
  // Forgets the token.
  void refused() { token.reset(); }
};

// The fields of a ring from an "assist_device_ring" event's data, or none
// when the data is not a valid ring.
std::optional<Ring> ring_of(const codec::Json& data);
// The same for "assist_device_grant" and "assist_device_ask_over".
std::optional<Grant> grant_of(const codec::Json& data);
std::optional<AskOver> ask_over_of(const codec::Json& data);

// How long a read may wait after an open packet: ping interval plus ping
// timeout, saturating, at most `longest`.
std::chrono::milliseconds read_deadline(const engineio::Open& open,
                                        std::chrono::milliseconds longest = std::chrono::hours(1));

// The wait before the next round: the start value after a round that
// reached "handshake_ok", else twice the last, at most the bound.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds last, bool reached, const Settings& settings);

// The task: rounds for ever; it ends only when cancelled.
boost::asio::awaitable<void> run(cpi::Cpi cpi, std::shared_ptr<const device::DeviceKey> key, Sender tx,
                                 Settings settings = {});

// One round; true when "handshake_ok" arrived in it (and no "handshake_err"
// after). `held` must outlive the round.
boost::asio::awaitable<bool> once(cpi::Cpi cpi, std::shared_ptr<const device::DeviceKey> key, Sender tx,
                                  HeldToken& held, Settings settings = {});

}  // namespace kivo_assist::doorbell
