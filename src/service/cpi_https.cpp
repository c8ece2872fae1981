// The exchange of one service call over Boost.Beast and OpenSSL. Kept in its
// own unit: Beast compiles slowly, and nothing outside needs its types.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "service/cpi.hpp"

// g++ 12 takes the coroutine frames of Asio for mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "service/tls_origin.hpp"

namespace kivo_assist::cpi {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// State shared by every call of one Cpi: the settings (origin and the total deadline) and one TLS
// client context used by all exchanges. Each call's coroutine holds its own shared_ptr to it, so a
// call in flight keeps it alive.
struct Cpi::Client {
  Settings settings;
  ssl::context tls{ssl::context::tls_client};
};

const std::string& Cpi::origin() const { return client_->settings.origin; }

// Loads the system's certificate paths, then requires the peer to be verified. If the first step
// fails, the second is skipped and its error is reported. Any thrown exception, for example from
// building the context, also becomes a failure prefixed "http: ".
Result<Cpi> Cpi::create(Settings settings) {
  try {
    auto client = std::make_shared<Client>();
    client->settings = std::move(settings);
    boost::system::error_code ec;
    client->tls.set_default_verify_paths(ec);
    if (!ec) client->tls.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail("http: " + ec.message());
    return Cpi(std::move(client));
  } catch (const std::exception& e) {
    return fail(std::string("http: ") + e.what());
  }
}

namespace {

// A completion token that yields the error code and the result as a tuple instead of throwing, so
// each step checks the error and done() itself.
constexpr auto checked = asio::as_tuple(asio::use_awaitable);

// Reads a reply body piece by piece into `body`, refusing it as soon as the
// pieces would pass `cap` bytes. False on any failure, the cap included.
template <class Connection>
asio::awaitable<bool> read_capped(Connection& c, boost::beast::flat_buffer& buffer,
                                  http::response_parser<http::buffer_body>& parser, std::string& body,
                                  std::size_t cap) {
  // A 16 KiB piece reused on every pass; the parser writes into it and lowers body().size by the
  // bytes it filled.
  char piece[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    auto [ec, n] = co_await http::async_read_some(c.stream, buffer, parser, checked);
    (void)n;
    // need_buffer only says the piece is full, so it is not treated as a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec || c.done()) co_return false;
    // The bytes filled this pass: with 16,384 offered and 4,000 left unused, got is 12,384.
    std::size_t got = sizeof piece - parser.get().body().size;
    // Written as cap minus body.size() so the sum cannot overflow; body.size() never passes cap
    // because every append is checked first. With cap 100 and 90 bytes held, a piece of 11 is
    // refused.
    if (got > cap - body.size()) co_return false;
    body.append(piece, got);
  }
  co_return true;
}

// One exchange on the strand it was spawned on: the reply body, or none.
asio::awaitable<std::optional<std::string>> exchange(std::shared_ptr<Cpi::Client> client, tls_origin::Target target,
                                                     std::string body) {
  auto executor = co_await asio::this_coro::executor;
  // Cancellation does not throw at each co_await; the steps fail instead, and done() is checked
  // after each one.
  co_await asio::this_coro::throw_if_cancelled(false);

  // One deadline for everything below; when it passes, the pending step
  // fails and so does every later one.
  auto parts = std::make_shared<tls_origin::Connection<tls_origin::TlsStream>>(executor, client->tls);
  // Hands this coroutine's cancellation state to the connection.
  parts->state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer deadline(executor);
  deadline.expires_after(client->settings.total);
  // The handler holds parts, so the connection lives until the timer fires or is cancelled;
  // operation_aborted from a cancel skips stop().
  deadline.async_wait([parts](boost::system::error_code ec) {
    if (!ec) parts->stop();
  });
  // Cancels the timer on every exit, the early co_returns included, so a finished exchange is not
  // stopped later and the handler lets go of parts.
  struct Disarm {
    asio::steady_timer& t;
    ~Disarm() { t.cancel(); }
  } disarm{deadline};

  if (!co_await tls_origin::open_tls(*parts, target)) co_return std::nullopt;

  // HTTP/1.1; prepare_payload below sets Content-Length from the moved-in body.
  http::request<http::string_body> request{http::verb::post, target.path, 11};
  request.set(http::field::host, target.host_header);
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(parts->stream, request, checked);
  (void)written;
  if (write_ec || parts->done()) co_return std::nullopt;

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast's default body limit is lifted; read_capped enforces reply_cap instead.
  parser.body_limit(boost::none);
  auto [head_ec, head_n] = co_await http::async_read_header(parts->stream, buffer, parser, checked);
  (void)head_n;
  if (head_ec || parts->done()) co_return std::nullopt;
  std::string reply;
  if (!co_await read_capped(*parts, buffer, parser, reply, reply_cap) || parts->done()) co_return std::nullopt;
  co_return reply;
}

asio::awaitable<Outcome<codec::Json>> post(std::shared_ptr<Cpi::Client> client, std::string origin, std::string name,
                                           codec::Json body) {
  // With name "x", the URL is the origin followed by "/cpi/x".
  std::string url = origin + "/cpi/" + name;
  // A URL that target_of rejects for "https" is refused as a network failure before any connection
  // is made.
  std::optional<tls_origin::Target> target = tls_origin::target_of(url, "https");
  if (!target) co_return Refused::network();
  std::string text;
  // Sorted keys give the same body text for equal JSON values.
  codec::write_json(text, body, /*sorted=*/true);

  // A fresh strand per call, so the exchange's steps and the deadline's handler, whose timer uses
  // this strand, never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<std::string> reply;
  try {
    // With use_awaitable, co_spawn rethrows any exception from the exchange here, and it becomes a
    // network refusal.
    reply = co_await asio::co_spawn(strand, exchange(std::move(client), std::move(*target), std::move(text)), asio::use_awaitable);
  } catch (const std::exception&) {
    co_return Refused::network();
  }
  if (!reply) co_return Refused::network();
  co_return read_envelope(*reply);
}

}  // namespace

// Copies client_ into the coroutine, so the call stays valid even if this Cpi is destroyed while
// the call is pending.
asio::awaitable<Outcome<codec::Json>> Cpi::call_at(std::string origin, std::string name, codec::Json body) const {
  return post(client_, std::move(origin), std::move(name), std::move(body));
}

}  // namespace kivo_assist::cpi
