// assist_id: the rule for a valid Assist ID (namespace kivo_assist::uiview),
// kept beneath the service, the verifier and the interface, which all take
// an Assist ID only through it: the doorbell's Assist ID call, the decision
// core when it stores one, and the menu when it shows one.
//
// Thread rules: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo_assist::uiview {

// The same nine characters when `text` is exactly nine ASCII digits and the
// first is not "0"; otherwise none. Nothing is trimmed.
inline std::optional<std::string> assist_id_of(std::string_view text) {
  if (text.size() != 9 || text[0] == '0') return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(text);
}

}  // namespace kivo_assist::uiview
