// constants: what this build fixes about the service, and the two checks of
// values the service hands out.
//
// The values come from CMake cache options (cmake/constants.cmake); a build
// for another deployment passes its own with -D at configure time.
//
// pair_id_ok guards the pairing identifier (the verifier refuses a pairing
// with "bad_pair_id" otherwise). sfu_allowed guards the media-server URL of a
// session; the verifier checks it on the service's join reply and the media
// role again before it connects (both refuse with "host not on this build's
// list").
//
// Thread rules: constants and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#if !defined(KA_SERVICE_ORIGIN) || !defined(KA_SERVICE_WS_ORIGIN) || !defined(KA_MEDIA_HOST)
#error "build constants missing: configure with cmake/constants.cmake"
#endif

namespace kivo_assist::constants {

// Scheme and host of the service, no trailing slash.
inline constexpr std::string_view service_origin = KA_SERVICE_ORIGIN;
inline constexpr std::string_view service_ws_origin = KA_SERVICE_WS_ORIGIN;

// The helper's own bundle identifier.
#ifndef KA_HELPER_BUNDLE_ID
#error "build constants missing: configure with cmake/constants.cmake"
#endif
inline constexpr std::string_view helper_bundle_id = KA_HELPER_BUNDLE_ID;

// The media-server hosts a session may join (this build has one).
inline constexpr std::array<std::string_view, 1> media_hosts{KA_MEDIA_HOST};

// Yes exactly for 22 bytes of A-Z, a-z, 0-9, "-" and "_": the form of 16
// random bytes in URL-safe Base64 without padding.
bool pair_id_ok(std::string_view text);

// Yes exactly when `url` is a wss URL without user name or password whose
// lower-cased host (followed by ":" and the port when a port other than 443
// is written) equals an entry of `allowed`. Path, query and fragment play no
// part.
//
// The media role connects with the text as received, so the check also
// answers no for any text that URL readers may read differently: control
// characters, blanks, a backslash or non-ASCII bytes anywhere, and a percent
// sign in the host. A port above 65535 is no; a written 443 counts as none.
bool sfu_allowed(std::string_view url, std::span<const std::string_view> allowed = media_hosts);

// The value every event the agent synthesises carries in its source's user
// data (the seven bytes "KIVO548" read as a big-endian number): the agent's
// local-input watch ignores such events, and the interface never counts one
// as a click by the person at the Mac.
inline constexpr std::uint64_t synthetic_event_marker = 0x004B49564F353438;

}  // namespace kivo_assist::constants
