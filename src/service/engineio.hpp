// engineio: the text codec of the doorbell's WebSocket, Engine.IO version 4
// with Socket.IO packets in its message packets.
//
// Only what the doorbell speaks is understood: the default namespace, no
// acknowledgement ids, no binary packets, no polling transport. parse never
// fails: a frame it does not understand is Other. The doorbell builds its
// URL with socket_url, signs in with connect_frame and reads every text
// message the service sends with parse.
//
// Thread rules: pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/codec.hpp"

namespace kivo_assist::engineio {

// "0": the Engine.IO open packet, with the service's ping timing.
struct Open {
  std::uint64_t ping_interval = 25'000;  // ms
  std::uint64_t ping_timeout = 20'000;   // ms
  bool operator==(const Open&) const = default;
};
// "2": the Engine.IO ping, answered "3".
struct Ping {
  bool operator==(const Ping&) const = default;
};
// "1": the Engine.IO close packet.
struct Close {
  bool operator==(const Close&) const = default;
};
// "40": the Socket.IO connect acknowledgement.
struct Connect {
  bool operator==(const Connect&) const = default;
};
// "44": the Socket.IO connect error.
struct ConnectError {
  bool operator==(const ConnectError&) const = default;
};
// "41": the Socket.IO disconnect.
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
// "42" and an array whose first element is a string: a Socket.IO event.
struct Event {
  std::string name;
  codec::Json data;  // the second element; null when there is none
  bool operator==(const Event&) const = default;
};
// Anything else.
struct Other {
  bool operator==(const Other&) const = default;
};

using Packet = std::variant<Open, Ping, Close, Connect, ConnectError, Disconnect, Event, Other>;

// base + "/ws/" + "?EIO=4&transport=websocket&source=device".
std::string socket_url(std::string_view base);

// "40" and the compact object {"device_token":token}.
std::string connect_frame(std::string_view device_token);

// One text frame from the service.
Packet parse(std::string_view frame);

}  // namespace kivo_assist::engineio
