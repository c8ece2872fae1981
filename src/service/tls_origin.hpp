// tls_origin: what the call client and the doorbell share below HTTP: an
// https/wss URL taken apart, and a TLS connection opened to it with the
// host name checked, on a socket that is close-on-exec from its start.
// Included only by the two units that speak Beast.
//
// Thread rules: a Connection's members are used on one strand; stop() too.
#pragma once

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/url/parse.hpp>

namespace kivo_assist::tls_origin {

namespace asio = boost::asio;

// Where a request goes.
struct Target {
  std::string host;         // as resolved and verified (an IPv6 address without brackets)
  std::string port;         // decimal
  std::string host_header;  // the URL's host and port as written
  std::string path;         // path and query; "/" when empty
};

// `url` taken apart when it is an absolute URL of `scheme` with a host and
// a port of at most 65535 (443 when none is written).
inline std::optional<Target> target_of(std::string_view url, std::string_view scheme) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  std::string s(u.scheme());
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (s != scheme || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return std::nullopt;
  Target t;
  t.host = u.host_address();
  if (u.has_port()) {
    std::string_view p = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) return std::nullopt;
    t.port = std::to_string(value);
  } else {
    t.port = "443";
  }
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path.append("?").append(u.encoded_query());
  return t;
}

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The pieces of one connection; stop() makes every pending and later step
// fail (the deadline and an abort call it).
template <class Stream>
struct Connection {
  template <class Executor>
  Connection(Executor executor, asio::ssl::context& tls) : resolver(executor), stream(executor, tls) {}

  // True once stopped, or once the task awaiting the connection was
  // cancelled (a cancellation reaches only the step pending at the time, so
  // every later step asks).
  bool done() const { return stopped || (state && state->cancelled() != asio::cancellation_type::none); }

  void stop() {
    stopped = true;
    resolver.cancel();
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).close(ignored);
  }

  asio::ip::tcp::resolver resolver;
  Stream stream;
  bool stopped = false;
  std::optional<asio::cancellation_state> state;  // of the coroutine that uses the connection
};

// Tries each resolved endpoint in turn, as asio::async_connect does, but on
// a socket opened close-on-exec in the same call: Asio opens its own
// without, and a program another thread starts meanwhile (the permission
// probe's helper) would get the connection. The last attempt's error, or
// success.
template <class Stream, class Endpoints>
asio::awaitable<boost::system::error_code> connect_each(Connection<Stream>& c, const Endpoints& endpoints) {
  constexpr auto checked = asio::as_tuple(asio::use_awaitable);
  auto& socket = boost::beast::get_lowest_layer(c.stream);
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (c.done()) break;
    const auto endpoint = entry.endpoint();
    const auto protocol = endpoint.protocol();
    boost::system::error_code ignored;
    socket.close(ignored);
    int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      continue;
    }
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::tie(ec) = co_await socket.async_connect(endpoint, checked);
    if (!ec) break;
  }
  co_return ec;
}

inline TlsStream& tls_layer(TlsStream& s) { return s; }
template <class Outer>
TlsStream& tls_layer(Outer& s) { return s.next_layer(); }

// Resolves, connects and shakes hands: the certificate must chain to the
// context's trusted roots and name `target.host`; a host name goes out as
// the server name (SNI), an address does not.
template <class Stream>
asio::awaitable<bool> open_tls(Connection<Stream>& c, const Target& target) {
  constexpr auto checked = asio::as_tuple(asio::use_awaitable);
  auto [resolve_ec, endpoints] = co_await c.resolver.async_resolve(target.host, target.port, checked);
  if (resolve_ec || c.done()) co_return false;
  boost::system::error_code connect_ec = co_await connect_each(c, endpoints);
  if (connect_ec || c.done()) co_return false;

  TlsStream& tls = tls_layer(c.stream);
  boost::system::error_code address_ec;
  asio::ip::make_address(target.host, address_ec);
  if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) co_return false;
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto [hs_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, checked);
  co_return !hs_ec && !c.done();
}

}  // namespace kivo_assist::tls_origin
