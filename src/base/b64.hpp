// b64: the device module's Base64 helpers, kept beneath the codec, which
// writes every byte string with them (namespace kivo_assist::device).
//
// b64url / unb64url are the one URL-safe Base64 of the system (RFC 4648
// section 5, no padding) used for every byte string in messages, records,
// signed bodies, tokens and the frame region's name. unb64url accepts only
// what b64url makes. b64 is standard Base64 with padding, used only for the
// frame key handed to the media role.
//
// Thread rules: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_assist::device {

std::string b64url(std::span<const std::uint8_t> bytes);
// nullopt for any text b64url would not make; callers word their own error.
std::optional<std::vector<std::uint8_t>> unb64url(std::string_view text);

// Standard alphabet ("+", "/") with "=" padding.
std::string b64(std::span<const std::uint8_t> bytes);

}  // namespace kivo_assist::device
