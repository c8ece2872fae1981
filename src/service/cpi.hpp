// cpi: the HTTPS client of the service's calls.
//
// Every call is a POST of one JSON object (written compactly, its keys in
// ascending byte order) to the service's HTTPS origin followed by "/cpi/"
// and the call's name; every reply is the envelope {"code":…,"data":…}. A
// call gives the reply's data, or a Refused: Network (no usable answer) or
// Said with the service's text. The client never retries and never follows
// a redirect; server certificates must chain to the system's trusted roots
// (OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply),
// and the host name is verified. One time limit (20 s) covers the whole
// exchange: name resolution, connecting, TLS, the request and the reply.
// A reply body is read up to 262,144 bytes and abandoned past that.
//
// One Cpi is made when the verifier starts; every task that calls the
// service takes a copy (copies share the TLS context). The doorbell uses
// device_token and assist_id.
//
//   cpi::Cpi client = *cpi::Cpi::create();
//   cpi::Outcome<codec::Json> r = co_await client.call("assist_device_join", body);
//
// Thread rules: a Cpi and its copies may be used from any thread, by any
// number of coroutines at once. Every call is a coroutine on the caller's
// executor; its input and output run on a strand of that executor, so no
// blocking wait ever occupies a thread. Each call stops at once, with
// Network, when the task awaiting it is cancelled (terminal cancellation,
// as asio::co_spawn with a bound cancellation slot delivers it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/codec.hpp"
#include "base/constants.hpp"
#include "base/result.hpp"
#include "state/device.hpp"

namespace kivo_assist::cpi {

// The failure of a call.
struct Refused {
  enum class Kind : std::uint8_t { Network, Said };
  Kind kind = Kind::Network;
  std::string text;  // Said: the service's text, or "refused"

  static Refused network() { return Refused{}; }
  static Refused said(std::string text) { return Refused{Kind::Said, std::move(text)}; }
  bool is_network() const { return kind == Kind::Network; }

  // `Network`, or `Said("text")` (the text escaped as a JSON string is).
  std::string debug() const;
  // What a task hands on: "network", or the service's text.
  std::string as_text() const { return is_network() ? std::string("network") : text; }
  bool operator==(const Refused&) const = default;
};

// The value of a call or its refusal.
template <class T>
class [[nodiscard]] Outcome {
 public:
  // A network failure until assigned (the runtime builds results empty).
  Outcome() : v_(std::in_place_index<1>) {}
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Refused refused) : v_(std::in_place_index<1>, std::move(refused)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok().
  const Refused& refused() const { return std::get<1>(v_); }

 private:
  std::variant<T, Refused> v_;
};

// The result of the two-step hello.
struct HelloToken {
  std::string device_token;
  std::string uid;           // empty when the service gave none
  codec::Json passkeys;      // passed on unread; null when absent
  std::uint64_t expires_ts = 0;  // wall-clock ms; 0 when absent
  bool operator==(const HelloToken&) const = default;
};

// The most a reply body may hold.
inline constexpr std::size_t reply_cap = 262'144;

// How the client is built. The defaults are the product's; a deployment or
// a test may point it at another origin or shorten the time limit.
struct Settings {
  std::string origin = std::string(constants::service_origin);  // scheme and host, no trailing slash
  std::chrono::milliseconds total{20'000};                      // one exchange, end to end
};

// The reply envelope of a whole body: the data (null when absent) when
// "code" is an integer from 1 to 2^63-1; Said with the data when it is a
// string, else "refused", for any other code or a body that is not an
// object; Network for a body that is not JSON. A member written twice
// counts as not given.
Outcome<codec::Json> read_envelope(std::string_view body);

class Cpi {
 public:
  // The client: a TLS context that trusts the system's roots. Error
  // "http: {}" with the TLS library's text.
  static Result<Cpi> create(Settings settings = {});

  // One exchange with the built-in origin.
  boost::asio::awaitable<Outcome<codec::Json>> call(std::string name, codec::Json body) const;
  // One exchange: POST `body` to origin + "/cpi/" + name.
  boost::asio::awaitable<Outcome<codec::Json>> call_at(std::string origin, std::string name,
                                                       codec::Json body) const;

  // The two-step signed hello: "assist_device_hello" with the device id,
  // then again with the nonce and its signature ("hello_token"). A first
  // reply without a string "nonce", or a second without a string
  // "device_token", is Network.
  boost::asio::awaitable<Outcome<HelloToken>> device_token(std::shared_ptr<const device::DeviceKey> key) const;

  // The paired account's Assist ID ("assist_device_assist_id"), or none
  // when the reply carries no valid one.
  boost::asio::awaitable<Outcome<std::optional<std::string>>> assist_id(std::string device_token) const;
  boost::asio::awaitable<Outcome<std::optional<std::string>>> assist_id_at(std::string origin,
                                                                           std::string device_token) const;

  const std::string& origin() const;

  struct Client;  // the settings and the TLS context (cpi_https.cpp)

 private:
  explicit Cpi(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::shared_ptr<Client> client_;
};

}  // namespace kivo_assist::cpi
