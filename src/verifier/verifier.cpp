#include "verifier/verifier.hpp"

#include <utility>

namespace kivo_assist::verifier {

namespace {

// The handler of one verifier-side end: every message, then the loss of the
// link, as an event of kind E stamped with the generation.
template <class E, class In>
auto stamping(std::uint64_t generation, EventSink sink) {
  return [generation, sink = std::move(sink)](std::optional<In> message) {
    sink(Event{E{generation, std::move(message)}});
  };
}

}  // namespace

Result<link::LinkTx<ipc::Snapshot>> open_ui_link(int fd, std::uint64_t generation, EventSink sink) {
  return link::open<ipc::UiCommand, ipc::Snapshot>(fd, stamping<event::Ui, ipc::UiCommand>(generation, std::move(sink)));
}

Result<link::LinkTx<ipc::VerifierToAgent>> open_agent_link(int fd, std::uint64_t generation, EventSink sink) {
  return link::open<ipc::AgentToVerifier, ipc::VerifierToAgent>(
      fd, stamping<event::Agent, ipc::AgentToVerifier>(generation, std::move(sink)));
}

Result<link::LinkTx<ipc::VerifierToMedia>> open_media_link(int fd, std::uint64_t generation, EventSink sink) {
  return link::open<ipc::MediaToVerifier, ipc::VerifierToMedia>(
      fd, stamping<event::Media, ipc::MediaToVerifier>(generation, std::move(sink)));
}

}  // namespace kivo_assist::verifier
