#include "ui/ui_appkit.hpp"

#include <unistd.h>

#include <utility>

namespace kivo_assist::ui_appkit {

Result<link::LinkTx<ipc::UiCommand>> open_verifier_link(int fd, queue::Sender<ipc::Snapshot> snapshots) {
  return link::open<ipc::Snapshot, ipc::UiCommand>(
      fd, [snapshots = std::move(snapshots)](std::optional<ipc::Snapshot> snapshot) {
        if (!snapshot) {
          // Other threads still run: end here without running exit handlers
          // or destructors under their feet.
          _exit(0);
        }
        snapshots.send(std::move(*snapshot));
      });
}

}  // namespace kivo_assist::ui_appkit
