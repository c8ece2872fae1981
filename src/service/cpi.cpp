// The client's composite calls. The exchange itself is in cpi_https.cpp,
// the reply envelope in cpi_envelope.cpp.
#include "service/cpi.hpp"

// g++ 12 takes the coroutine frames of Asio for mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "state/assist_id.hpp"

namespace kivo_assist::cpi {

namespace {

// Builds a JSON object with the single member key: value.
codec::Json object1(std::string key, std::string value) {
  std::vector<codec::Json::Member> members;
  members.emplace_back(std::move(key), codec::Json::string(std::move(value)));
  return codec::Json::object(std::move(members));
}

// Gives null both when find_once yields no member and when the member is not a string, so callers
// need only one check.
const codec::Json* string_member(const codec::Json& data, std::string_view name) {
  const codec::Json* member = data.find_once(name);
  return member != nullptr && member->is_string() ? member : nullptr;
}

}  // namespace

boost::asio::awaitable<Outcome<codec::Json>> Cpi::call(std::string name, codec::Json body) const {
  return call_at(origin(), std::move(name), std::move(body));
}

// The composite calls are free coroutines over a copy of the client, so that
// they never refer to the Cpi they were started from.
namespace {

// The key is held by shared_ptr and the client by value, so both outlive every suspension of the
// coroutine.
boost::asio::awaitable<Outcome<HelloToken>> hello(Cpi client, std::shared_ptr<const device::DeviceKey> key) {
  std::string device_id = key->device_id();
  Outcome<codec::Json> first = co_await client.call("assist_device_hello", object1("device_id", device_id));
  if (!first.ok()) co_return first.refused();
  const codec::Json* nonce = string_member(*first, "nonce");
  // A first reply without a string nonce cannot go on to the signed step, so it counts as Network.
  if (nonce == nullptr) co_return Refused::network();

  // The signature covers hello_token_body of this device id and the nonce the service just gave.
  std::string sig = key->sign("hello_token", device::hello_token_body(device_id, nonce->text()));
  std::vector<codec::Json::Member> members;
  members.emplace_back("device_id", codec::Json::string(device_id));
  members.emplace_back("nonce", codec::Json::string(nonce->text()));
  members.emplace_back("sig", codec::Json::string(std::move(sig)));
  Outcome<codec::Json> second = co_await client.call("assist_device_hello", codec::Json::object(std::move(members)));
  if (!second.ok()) co_return second.refused();

  const codec::Json* token = string_member(*second, "device_token");
  if (token == nullptr) co_return Refused::network();
  HelloToken hello;
  hello.device_token = token->text();
  // uid stays empty and passkeys stays null when the reply lacks them; passkeys is taken whatever
  // its JSON type.
  if (const codec::Json* uid = string_member(*second, "uid")) hello.uid = uid->text();
  if (const codec::Json* passkeys = second->find_once("passkeys")) hello.passkeys = *passkeys;
  if (const codec::Json* expires = second->find_once("expires_ts"); expires != nullptr && expires->is_integer()) {
    // Only an integer is read; when as_u64 gives no value, expires_ts is 0.
    hello.expires_ts = expires->as_u64().value_or(0);
  }
  co_return hello;
}

// The parameters are taken by value so that the coroutine frame owns them while it is suspended.
boost::asio::awaitable<Outcome<std::optional<std::string>>> assist_id_of(Cpi client, std::string origin,
                                                                   std::string device_token) {
  Outcome<codec::Json> reply =
      co_await client.call_at(std::move(origin), "assist_device_assist_id", object1("device_token", std::move(device_token)));
  if (!reply.ok()) co_return reply.refused();
  std::optional<std::string> id;
  // id stays empty when the member is absent or not a string; otherwise it holds what
  // uiview::assist_id_of makes of the text.
  if (const codec::Json* text = string_member(*reply, "assist_id")) id = uiview::assist_id_of(text->text());
  co_return id;
}

}  // namespace

boost::asio::awaitable<Outcome<HelloToken>> Cpi::device_token(std::shared_ptr<const device::DeviceKey> key) const {
  // *this is copied into the coroutine, so the returned awaitable does not refer to this Cpi.
  return hello(*this, std::move(key));
}

boost::asio::awaitable<Outcome<std::optional<std::string>>> Cpi::assist_id(std::string device_token) const {
  return assist_id_of(*this, origin(), std::move(device_token));
}

boost::asio::awaitable<Outcome<std::optional<std::string>>> Cpi::assist_id_at(std::string origin,
                                                                              std::string device_token) const {
  return assist_id_of(*this, std::move(origin), std::move(device_token));
}

}  // namespace kivo_assist::cpi
