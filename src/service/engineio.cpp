/*
 * Turns each text frame from the service into a Packet and builds the two strings the doorbell
 * sends first: the socket URL and the connect frame. parse reads the Engine.IO type from the first
 * character. For message frames ('4') it reads the Socket.IO type from the second. Open and event
 * payloads are JSON, decoded by the helpers above it. Those helpers fall back to default timings
 * or Other instead of failing. No state is shared between calls.
 */
#include "service/engineio.hpp"

namespace kivo_assist::engineio {

namespace {

// A member that is a non-negative JSON integer within 64 bits, else `fallback`.
// A member written twice is ambiguous and also gives the fallback.
std::uint64_t ms_or(const codec::Json& value, std::string_view name, std::uint64_t fallback) {
  const codec::Json* member = value.find_once(name);
  if (member == nullptr || !member->is_integer()) return fallback;
  return member->as_u64().value_or(fallback);
}

Packet open_of(std::string_view rest) {
  Result<codec::Json> value = codec::parse(rest);
  Open open;
  // An unparsable open payload still gives an Open with the default 25000/20000 ms timings, not
  // Other.
  if (!value.ok()) return open;
  // The current default is passed as the fallback, so each timing falls back on its own; a valid
  // pingInterval is kept even when pingTimeout is missing.
  open.ping_interval = ms_or(*value, "pingInterval", open.ping_interval);
  open.ping_timeout = ms_or(*value, "pingTimeout", open.ping_timeout);
  return open;
}

Packet event_of(std::string_view rest) {
  Result<codec::Json> value = codec::parse(rest);
  if (!value.ok() || !value->is_array()) return Other{};
  const std::vector<codec::Json>& items = value->items();
  if (items.empty() || !items[0].is_string()) return Other{};
  Event event;
  event.name = items[0].text();
  // Only the second element is kept: for "42[\"ring\",{},7]" data is {} and the 7 is dropped; with
  // a one-element array data stays null.
  if (items.size() > 1) event.data = items[1];
  return event;
}

}  // namespace

std::string socket_url(std::string_view base) {
  std::string url(base);
  url.append("/ws/").append("?EIO=4&transport=websocket&source=device");
  return url;
}

std::string connect_frame(std::string_view device_token) {
  std::string frame = "40{\"device_token\":";
  // The token goes in as a JSON string value, then the closing brace is appended, so "abc" gives
  // 40{"device_token":"abc"}.
  codec::write_string(frame, device_token);
  frame.push_back('}');
  return frame;
}

Packet parse(std::string_view frame) {
  if (frame.empty()) return Other{};
  switch (frame[0]) {
    // The JSON after the type digit, e.g. "0{\"pingInterval\":30000}" keeps the default timeout.
    case '0': return open_of(frame.substr(1));
    case '1': return Close{};
    case '2': return Ping{};
    case '4':
      // A bare "4" carries no Socket.IO type, so it is Other rather than a read past the end.
      if (frame.size() < 2) return Other{};
      switch (frame[1]) {
        case '0': return Connect{};
        case '1': return Disconnect{};
        case '2': return event_of(frame.substr(2));
        case '4': return ConnectError{};
        default: return Other{};
      }
    default: return Other{};
  }
}

}  // namespace kivo_assist::engineio
