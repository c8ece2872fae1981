// session: why a session ended.
//
// EndReason is the one vocabulary of sixteen words that the crew messages,
// the service's "ended" answer and the connections log all use; each value's
// number is its place in kEndReasonWords. Read only as the exact word.
//
// Thread rules: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kivo_assist::session {

enum class EndReason : std::uint8_t {
  Expired,
  HardStop,
  Idle,
  ControllerEnd,
  Off,
  LocalEnd,
  UiGone,
  NoBanner,
  Superseded,
  MediaLeft,
  JoinFailed,
  AgentGone,
  ControllerGone,
  NobodyHere,
  ScreenLocked,
  BannerCovered,
};

inline constexpr std::array<std::string_view, 16> kEndReasonWords = {
    "expired",    "hard_stop",   "idle",           "controller_end", "off",          "local_end",
    "ui_gone",    "no_banner",   "superseded",     "media_left",     "join_failed",  "agent_gone",
    "controller_gone", "nobody_here", "screen_locked", "banner_covered",
};

// Found by the codec through argument-dependent lookup.
constexpr const std::array<std::string_view, 16>& codec_words(EndReason) { return kEndReasonWords; }

constexpr std::string_view word(EndReason r) { return kEndReasonWords[static_cast<std::size_t>(r)]; }

}  // namespace kivo_assist::session
