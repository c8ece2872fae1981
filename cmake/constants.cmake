# Build constants: the values this build of the helper trusts. Each is a
# cache option so a build for another service passes its own with -D.
set(KA_CONSTANT_DEFINITIONS "")

# The service: HTTPS calls and pairing page, and the doorbell WebSocket.
# Scheme and host (and port, if any), no trailing slash.
set(KA_SERVICE_ORIGIN "https://assist.kivo.example" CACHE STRING
  "The service's HTTPS origin (calls under /cpi/, the pairing page)")
set(KA_SERVICE_WS_ORIGIN "wss://assist.kivo.example" CACHE STRING
  "The service's WebSocket origin (the doorbell under /ws/)")
# The one media-server host a session may join: a host name, compared with
# the lower-cased host of the room URL (wss only, default port dropped).
set(KA_MEDIA_HOST "sfu.kivo.example" CACHE STRING
  "The media-server host this build joins rooms on")

list(APPEND KA_CONSTANT_DEFINITIONS
  KA_SERVICE_ORIGIN="${KA_SERVICE_ORIGIN}"
  KA_SERVICE_WS_ORIGIN="${KA_SERVICE_WS_ORIGIN}"
  KA_MEDIA_HOST="${KA_MEDIA_HOST}")

# Passkeys: the relying-party id they are bound to (the service's bare
# domain), the service's two web origins whose ceremonies are accepted, and
# the one origin accepted as the top-level page around a cross-origin frame
# (the first web origin).
set(KA_RP_ID "kivo.example" CACHE STRING
  "The WebAuthn relying-party id of the service's passkeys")
set(KA_WEB_ORIGIN "https://kivo.example" CACHE STRING
  "The first web origin whose passkey ceremonies are accepted")
set(KA_WEB_ORIGIN_2 "https://assist.kivo.example" CACHE STRING
  "The second web origin whose passkey ceremonies are accepted")
set(KA_TOP_ORIGIN "${KA_WEB_ORIGIN}" CACHE STRING
  "The top-level origin accepted around a cross-origin passkey frame")

list(APPEND KA_CONSTANT_DEFINITIONS
  KA_RP_ID="${KA_RP_ID}"
  KA_WEB_ORIGIN="${KA_WEB_ORIGIN}"
  KA_WEB_ORIGIN_2="${KA_WEB_ORIGIN_2}"
  KA_TOP_ORIGIN="${KA_TOP_ORIGIN}")

# The helper's own bundle identifier: its privacy entries are reset under
# it, and its per-user launch job (a systemd user unit) is named after it.
set(KA_HELPER_BUNDLE_ID "example.kivo.assist.helper" CACHE STRING
  "The helper's own bundle identifier")
list(APPEND KA_CONSTANT_DEFINITIONS KA_HELPER_BUNDLE_ID="${KA_HELPER_BUNDLE_ID}")
