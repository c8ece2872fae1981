// The verifier's child processes: the interface role and the crew.
#include <array>
#include <cstdlib>
#include <utility>

#include "verifier/verifier.hpp"
#include "appkit/status_tray.hpp"
#include "sandbox/confinement.hpp"

namespace kivo_assist::verifier {
namespace {

// The display's and the desktop's addresses and credentials in the
// verifier's environment, and the roles that use each; the interface and
// the agent start without those they do not use:
//
//   DISPLAY, XAUTHORITY        ui, agent  the X display
//   DBUS_SYSTEM_BUS_ADDRESS    ui, agent  the login manager: locked,
//                                         active, locking the screen
//   DBUS_SESSION_BUS_ADDRESS,  ui         the tray, the accessibility bus
//   DBUS_STARTER_ADDRESS                  (the session bus, when the bus
//                                         started the helper)
//   AT_SPI_BUS_ADDRESS         ui         the accessibility bus
//   XDG_RUNTIME_DIR            ui         the tray's pictures
//   WAYLAND_DISPLAY,           none       the interface draws on X11 only
//   WAYLAND_SOCKET                        (the browser: below)
//   SESSION_MANAGER            none       (the browser: below)
//
// The pairing page's browser, which the interface opens, is the desktop's
// own program: it gets WAYLAND_DISPLAY and SESSION_MANAGER (a browser
// started without them runs under XWayland for good), which the interface
// carries for it under other names. Not WAYLAND_SOCKET: a descriptor that
// only the process it was made for can use.
constexpr std::string_view kNotForTheUi[] = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SESSION_MANAGER"};
constexpr std::string_view kForTheBrowser[] = {"WAYLAND_DISPLAY", "SESSION_MANAGER"};
constexpr std::string_view kNotForTheAgent[] = {
    "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "WAYLAND_DISPLAY",          "WAYLAND_SOCKET",       "SESSION_MANAGER"};

// The media role, which faces the network, gets none of them, nor any other
// address the desktop hands out (an agent's or a keyring's socket): only the
// few variables that it and what it loads read. Its sandbox is told the
// display's files instead, which it refuses to read.
//
//   HOME                          the state folder, kept from it
//   SSL_CERT_FILE, SSL_CERT_DIR   the room library's trusted authorities
//   RUST_LOG, RUST_BACKTRACE      the room library's log and panic reports
//   LD_LIBRARY_PATH               where the loader found the executable's
//                                 libraries for the verifier
//   ASAN_OPTIONS, LSAN_OPTIONS,   the sanitizers' settings, in builds with
//   TSAN_OPTIONS, UBSAN_OPTIONS   them
constexpr std::string_view kForTheMedia[] = {
    "HOME",           "SSL_CERT_FILE", "SSL_CERT_DIR", "RUST_LOG",     "RUST_BACKTRACE",
    "LD_LIBRARY_PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};

spawn::Environment media_environment() {
  std::string files;
  for (const auto& f : confinement::display_files()) files += (files.empty() ? "" : "\n") + f;
  return {{}, {std::string(confinement::kDisplayFilesVariable) + "=" + files}, kForTheMedia};
}

spawn::Environment ui_environment() {
  spawn::Environment environment{kNotForTheUi, {}, std::nullopt};
  for (std::string_view name : kForTheBrowser) {
    std::string variable(name);
    if (const char* value = std::getenv(variable.c_str()))
      environment.with.push_back(std::string(status_tray::kDesktopPrefix) + variable + "=" + value);
  }
  return environment;
}

}  // namespace

Result<UiRole> start_ui_role(std::uint64_t generation, EventSink sink) {
  KA_TRY_ASSIGN(spawn::Pair pair, spawn::pair());
  const int given[] = {pair.second.get()};
  KA_TRY_ASSIGN(spawn::Child child, spawn::spawn_role("ui", given, {}, ui_environment()));
  pair.second.reset();
  // A link that cannot open kills the child (its handle goes).
  KA_TRY_ASSIGN(auto tx, open_ui_link(pair.first.release(), generation, std::move(sink)));
  return UiRole{generation, std::move(child), std::move(tx)};
}

Result<Crew> start_crew(std::uint64_t generation, std::uint64_t idle_until, EventSink sink) {
  KA_TRY_ASSIGN(std::shared_ptr<shm::Region> region, shm::Region::create(kSlotSize, kSlotCount));
  KA_TRY_ASSIGN(spawn::Pair to_agent, spawn::pair());
  KA_TRY_ASSIGN(spawn::Pair agent_media, spawn::pair());
  const int given[] = {to_agent.second.get(), agent_media.first.get(), region->fd()};
  KA_TRY_ASSIGN(spawn::Child agent, spawn::spawn_role("agent", given, {}, {kNotForTheAgent, {}, std::nullopt}));
  to_agent.second.reset();
  agent_media.first.reset();
  KA_TRY_ASSIGN(auto tx, open_agent_link(to_agent.first.release(), generation, std::move(sink)));
  Crew crew;
  crew.agent = std::move(agent);
  crew.agent_link = std::move(tx);
  crew.for_media = Crew::ForMedia{std::move(agent_media.second), std::move(region)};
  crew.generation = generation;
  crew.idle_until = idle_until;
  return crew;
}

Result<void> start_media_role(Crew& crew, const ipc::VerifierToMedia& join, EventSink sink) {
  if (!crew.for_media) return fail("media already started");
  // Released whatever happens below: from here on the verifier keeps no
  // mapping of the frame region.
  Crew::ForMedia held = std::move(*crew.for_media);
  crew.for_media.reset();
  KA_TRY_ASSIGN(spawn::Pair to_media, spawn::pair());
  const int given[] = {to_media.second.get(), held.socket.get(), held.region->fd()};
  KA_TRY_ASSIGN(spawn::Child media, spawn::spawn_role("media", given, {}, media_environment()));
  to_media.second.reset();
  KA_TRY_ASSIGN(auto tx, open_media_link(to_media.first.release(), crew.generation, std::move(sink)));
  tx.send(join);
  crew.media = Crew::MediaRole{std::move(media), std::move(tx)};
  return ok();
}

}  // namespace kivo_assist::verifier
