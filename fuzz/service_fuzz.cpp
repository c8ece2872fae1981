// libFuzzer target for what the service sends: one input is read as an
// Engine.IO frame, as the data of a doorbell event and as a reply body.
// None of them may crash, hang or read out of bounds; the results are
// checked only for the promises their callers rely on.
//
// Built and run by scripts/fuzz (clang, -fsanitize=fuzzer), not by CI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/cpi.hpp"
#include "service/doorbell.hpp"
#include "service/engineio.hpp"

using namespace kivo_assist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  engineio::Packet packet = engineio::parse(text);
  if (const auto* open = std::get_if<engineio::Open>(&packet)) {
    if (doorbell::read_deadline(*open) > std::chrono::hours(1)) std::abort();
  }
  if (const auto* event = std::get_if<engineio::Event>(&packet)) {
    if (auto ring = doorbell::ring_of(event->data); ring && !ring->attended && ring->via_code) std::abort();
    (void)doorbell::grant_of(event->data);
    (void)doorbell::ask_over_of(event->data);
  }
  if (Result<codec::Json> value = codec::parse(text); value.ok()) (void)doorbell::ring_of(*value);

  cpi::Outcome<codec::Json> reply = cpi::read_envelope(text);
  if (reply.ok() && !codec::parse(text).ok()) std::abort();
  if (!reply.ok() && reply.refused().kind == cpi::Refused::Kind::Said && reply.refused().text.empty() &&
      !codec::parse(text).ok()) {
    std::abort();
  }
  return 0;
}
