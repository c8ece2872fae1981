// The doorbell's rules over values: the shape of what the service pushes,
// the held token, the read deadline and the back-off. The connection itself
// is in doorbell_run.cpp.
#include "service/doorbell.hpp"

#include <algorithm>
#include <limits>

namespace kivo_assist::doorbell {

namespace {

// The member as a string, when it is one and given once.
const std::string* text_of(const codec::Json& data, std::string_view name) {
  const codec::Json* member = data.find_once(name);
  return member != nullptr && member->is_string() ? &member->text() : nullptr;
}

// An absent member becomes null; a member of any type is copied as it is.
codec::Json copy_of(const codec::Json& data, std::string_view name) {
  const codec::Json* member = data.find_once(name);
  return member != nullptr ? *member : codec::Json::null();
}

}  // namespace

std::optional<std::string> HeldToken::usable(std::uint64_t wall_now) const {
  // Checking expires <= wall_now first keeps the subtraction from wrapping. With expires
  // 1,000,000: at wall_now 940,000 the margin is exactly 60,000, so there is no token; at 939,999
  // the token is returned. An expires of 0 never yields a token.
  if (!token || expires <= wall_now || expires - wall_now <= 60'000) return std::nullopt;
  return token;
}

std::optional<Ring> ring_of(const codec::Json& data) {
  Ring ring;
  // kind is counted so that a duplicated kind refuses the ring instead of being passed over; a
  // missing kind means an own ring.
  std::size_t kinds = data.count("kind");
  if (kinds > 1) return std::nullopt;
  if (kinds == 1) {
    const std::string* kind = text_of(data, "kind");
    if (kind == nullptr || (*kind != "own" && *kind != "attended")) return std::nullopt;
    ring.attended = *kind == "attended";
  }
  const std::string* connection_id = text_of(data, "connection_id");
  const std::string* room = text_of(data, "room");
  if (connection_id == nullptr || room == nullptr) return std::nullopt;
  ring.connection_id = *connection_id;
  ring.room = *room;
  if (const std::string* uid = text_of(data, "uid")) ring.uid = *uid;
  // via_code is read only for attended rings; anything but a literal true gives false.
  if (ring.attended) {
    const codec::Json* via_code = data.find_once("via_code");
    ring.via_code = via_code != nullptr && via_code->is_bool() && via_code->as_bool();
  }
  ring.passkeys = copy_of(data, "passkeys");
  return ring;
}

std::optional<Grant> grant_of(const codec::Json& data) {
  const std::string* connection_id = text_of(data, "connection_id");
  const std::string* grant = text_of(data, "grant");
  if (connection_id == nullptr || grant == nullptr) return std::nullopt;
  return Grant{*connection_id, *grant, copy_of(data, "assertion")};
}

std::optional<AskOver> ask_over_of(const codec::Json& data) {
  const std::string* connection_id = text_of(data, "connection_id");
  if (connection_id == nullptr) return std::nullopt;
  return AskOver{*connection_id};
}

std::chrono::milliseconds read_deadline(const engineio::Open& open, std::chrono::milliseconds longest) {
  // A negative bound clamps to 0.
  std::uint64_t bound = static_cast<std::uint64_t>(std::max<std::int64_t>(longest.count(), 0));
  // Saturates at the maximum instead of wrapping. For example, 25,000 plus 20,000 gives 45,000,
  // then the smaller of that and the bound is taken. The cast back is exact because the result
  // never exceeds the bound.
  std::uint64_t sum = open.ping_interval > std::numeric_limits<std::uint64_t>::max() - open.ping_timeout
                          ? std::numeric_limits<std::uint64_t>::max()
                          : open.ping_interval + open.ping_timeout;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(sum, bound)));
}

// With start 2,000 and max 300,000, the waits go 4,000, 8,000 and so on up to 256,000, then
// 300,000, because 256,000 is at least 150,000. The halving test also keeps last * 2 from
// overflowing.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds last, bool reached, const Settings& settings) {
  if (reached) return settings.backoff_start;
  if (last >= settings.backoff_max / 2) return settings.backoff_max;
  return std::min(last * 2, settings.backoff_max);
}

}  // namespace kivo_assist::doorbell
