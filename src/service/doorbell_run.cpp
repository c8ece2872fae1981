// The doorbell's rounds over Boost.Beast's WebSocket client, and its queue.
// Kept in its own unit: Beast compiles slowly.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/clock.hpp"
#include "service/doorbell.hpp"
#include "service/tls_origin.hpp"

// g++ 12 takes the coroutine frames of Asio for mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo_assist::doorbell {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

constexpr auto checked = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// The queue.
//
// (Every argument of a coroutine call below is a named value: g++ 12 may
// destroy a converted temporary in a co_await expression twice.)

struct Sender::Channel {
  Channel(asio::any_io_executor executor, std::size_t capacity) : channel(std::move(executor), capacity) {}
  asio::experimental::concurrent_channel<void(error_code, Doorbell)> channel;
};

std::pair<Sender, Receiver> make_queue(asio::any_io_executor executor, std::size_t capacity) {
  auto channel = std::make_shared<Sender::Channel>(std::move(executor), capacity);
  return {Sender(channel), Receiver(channel)};
}

// Waiting for room polls: a sender parked inside the channel would not be
// released when the receiver closes it, and would hold the runtime's work
// for ever; a short pause between tries ends at once when the queue closes
// or the task is cancelled. A cancellation that comes between two pauses
// (while no wait is there to be cancelled) is read from the task's state;
// the connection's reader turns off throwing on it, so it would otherwise
// be missed and the sender would poll for ever.
asio::awaitable<bool> Sender::send(Doorbell message) const {
  auto channel = channel_;  // the coroutine keeps the queue alive, not the Sender
  asio::steady_timer pause(co_await asio::this_coro::executor);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (!channel->channel.is_open()) co_return false;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (channel->channel.try_send(error_code{}, message)) co_return true;
    pause.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await pause.async_wait(checked);
    if (ec) co_return false;
  }
}

bool Sender::try_send(Doorbell message) const { return channel_->channel.try_send(error_code{}, std::move(message)); }

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Receiver::~Receiver() { close(); }

void Receiver::close() {
  if (channel_) channel_->channel.close();
}

std::optional<Doorbell> Receiver::try_recv() {
  std::optional<Doorbell> got;
  channel_->channel.try_receive([&](error_code ec, Doorbell message) {
    if (!ec) got = std::move(message);
  });
  return got;
}

asio::awaitable<std::optional<Doorbell>> Receiver::recv() {
  auto channel = channel_;
  auto [ec, message] = co_await channel->channel.async_receive(checked);
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

// ---------------------------------------------------------------------------
// One connection.

namespace {

using WsStream = websocket::stream<tls_origin::TlsStream>;
using Connection = tls_origin::Connection<WsStream>;

// A deadline on one connection: when it passes, the connection is stopped.
// Each arm replaces the last; a firing that was overtaken does nothing.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::shared_ptr<Connection> connection)
      : timer_(std::move(executor)), connection_(std::move(connection)) {}
  ~Deadline() { disarm(); }

  void arm(std::chrono::milliseconds after) {
    ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([c = connection_, g = generation_, seen = generation_ptr_](error_code ec) {
      if (!ec && *seen == g) c->stop();
    });
    *generation_ptr_ = generation_;
  }
  void disarm() {
    ++generation_;
    *generation_ptr_ = generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Connection> connection_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::uint64_t> generation_ptr_ = std::make_shared<std::uint64_t>(0);
};

struct Round {
  Sender tx;
  HeldToken* held;
  std::string token;
  Settings settings;
  bool reached = false;
};

// What one event does; false ends the round.
asio::awaitable<bool> on_event(Round& round, const engineio::Event& event) {
  if (event.name == "handshake_ok") {
    round.reached = true;
    Doorbell token = Token{round.token};
    co_await round.tx.send(std::move(token));
  } else if (event.name == "handshake_err") {
    round.held->refused();
    round.reached = false;
    co_return false;
  } else if (event.name == "assist_device_ring") {
    if (std::optional<Ring> ring = ring_of(event.data)) round.tx.try_send(std::move(*ring));
  } else if (event.name == "assist_device_grant") {
    if (std::optional<Grant> grant = grant_of(event.data)) round.tx.try_send(std::move(*grant));
  } else if (event.name == "assist_device_ask_over") {
    if (std::optional<AskOver> over = ask_over_of(event.data)) round.tx.try_send(std::move(*over));
  }
  co_return true;
}

// Opens the WebSocket and reads until the connection ends; runs on a strand.
asio::awaitable<bool> connection(std::shared_ptr<Round> round, tls_origin::Target target,
                                 std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto c = std::make_shared<Connection>(executor, *tls);
  c->state = co_await asio::this_coro::cancellation_state;
  Deadline deadline(executor, c);
  WsStream& ws = c->stream;

  deadline.arm(round->settings.open_limit);
  if (!co_await tls_origin::open_tls(*c, target)) co_return round->reached;
  ws.read_message_max(262'144);
  ws.auto_fragment(false);
  auto [hs_ec] = co_await ws.async_handshake(target.host_header, target.path, checked);
  if (hs_ec || c->done()) co_return round->reached;
  deadline.disarm();

  std::chrono::milliseconds read_for = round->settings.first_read;
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    deadline.arm(read_for);
    auto [read_ec, n] = co_await ws.async_read(buffer, checked);
    (void)n;
    deadline.disarm();
    if (read_ec || c->done()) break;
    if (!ws.got_text()) continue;

    std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    engineio::Packet packet = engineio::parse(frame);
    std::optional<std::string> reply;
    bool go_on = true;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, engineio::Open>) {
            read_for = read_deadline(p, round->settings.longest_read);
            reply = engineio::connect_frame(round->token);
          } else if constexpr (std::is_same_v<P, engineio::Ping>) {
            reply = "3";
          } else if constexpr (std::is_same_v<P, engineio::Close> || std::is_same_v<P, engineio::Disconnect>) {
            go_on = false;
          } else if constexpr (std::is_same_v<P, engineio::ConnectError>) {
            round->held->refused();
            go_on = false;
          }
        },
        packet);
    if (const auto* event = std::get_if<engineio::Event>(&packet)) go_on = co_await on_event(*round, *event);
    if (!go_on || c->done()) break;
    if (reply) {
      ws.text(true);
      auto [write_ec, written] = co_await ws.async_write(asio::buffer(*reply), checked);
      (void)written;
      if (write_ec || c->done()) break;
    }
  }
  c->stop();
  co_return round->reached;
}

asio::awaitable<void> assist_id_task(cpi::Cpi cpi, Sender tx, std::string token, std::string uid) {
  cpi::Outcome<std::optional<std::string>> id = co_await cpi.assist_id(std::move(token));
  if (!id.ok()) co_return;
  Doorbell message = AssistId{std::move(uid), std::move(*id)};
  co_await tx.send(std::move(message));
}

asio::awaitable<bool> one_round(cpi::Cpi cpi, std::shared_ptr<const device::DeviceKey> key, Sender tx, HeldToken& held,
                                Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto round = std::make_shared<Round>(Round{tx, &held, {}, settings});
  if (std::optional<std::string> token = held.usable(clock::wall_ms())) {
    round->token = std::move(*token);
  } else {
    cpi::Outcome<cpi::HelloToken> hello = co_await cpi.device_token(key);
    if (!hello.ok()) co_return false;
    held.token = hello->device_token;
    held.expires = hello->expires_ts;
    round->token = hello->device_token;
    asio::co_spawn(executor, assist_id_task(cpi, tx, hello->device_token, hello->uid), asio::detached);
    Doorbell passkeys = Passkeys{hello->uid, hello->passkeys};
    co_await tx.send(std::move(passkeys));
  }

  std::optional<tls_origin::Target> target = tls_origin::target_of(engineio::socket_url(settings.ws_origin), "wss");
  if (!target) co_return false;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) co_return false;
  co_return co_await asio::co_spawn(asio::make_strand(executor), connection(round, std::move(*target), tls),
                                    asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> once(cpi::Cpi cpi, std::shared_ptr<const device::DeviceKey> key, Sender tx, HeldToken& held,
                           Settings settings) {
  return one_round(std::move(cpi), std::move(key), std::move(tx), held, std::move(settings));
}

asio::awaitable<void> run(cpi::Cpi cpi, std::shared_ptr<const device::DeviceKey> key, Sender tx, Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff = settings.backoff_start;
  HeldToken held;
  asio::steady_timer sleep(executor);
  for (;;) {
    bool reached = co_await one_round(cpi, key, tx, held, settings);
    Doorbell offline = Offline{};
    co_await tx.send(std::move(offline));
    backoff = next_backoff(backoff, reached, settings);
    sleep.expires_after(backoff);
    auto [ec] = co_await sleep.async_wait(checked);
    if (ec) co_return;
  }
}

}  // namespace kivo_assist::doorbell
