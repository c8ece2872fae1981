// ui_appkit: the interface role (menu-bar item, menu, windows, banner).
//
// For now this unit holds the interface's end of its verifier link. Every
// snapshot received goes on the interface's snapshot queue; when the link's
// reader stops, for whatever reason (the verifier exited, the link broke, a
// frame was oversized or did not decode), the process ends at once with
// status 0, whatever its other threads are doing.
//
// Thread rules: the handler runs on the link's reader thread.
#pragma once

#include "links/ipc.hpp"
#include "links/link.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"

namespace kivo_assist::ui_appkit {

// Takes `fd` over; error "link: {}".
Result<link::LinkTx<ipc::UiCommand>> open_verifier_link(int fd, queue::Sender<ipc::Snapshot> snapshots);

}  // namespace kivo_assist::ui_appkit
