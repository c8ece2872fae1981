#include "x11/permissions.hpp"

#include <memory>
#include <mutex>

#include "x11/x_session.hpp"

namespace kivo_assist::permissions {
namespace {

// Keeps one connection while the display stays, so a reading costs a look
// at the socket rather than a new connection.
class XPermissions final : public Permissions {
 public:
  bool screen() override { return display_with_xtest(); }
  bool input() override { return display_with_xtest(); }
  void request_screen() override {}

 private:
  bool display_with_xtest() {
    std::lock_guard lock(mu_);
    if (conn_ && conn_->alive()) return true;
    conn_ = x_session::open();
    if (conn_ && !x_session::has_xtest(*conn_)) conn_.reset();
    return conn_ != nullptr;
  }

  std::mutex mu_;
  std::unique_ptr<x_session::Connection> conn_;
};

}  // namespace

Permissions& system() {
  // Never destroyed: a reading may still run while the process ends.
  static XPermissions* permissions = new XPermissions;
  return *permissions;
}

}  // namespace kivo_assist::permissions
