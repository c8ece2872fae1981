/*
 * Grants screen and input permission alike whenever an X display offering XTEST can be opened;
 * requesting screen access does nothing.
 */
#include "permissions.hpp"

#include "x_session.hpp"

namespace kivo_assist::permissions {
namespace {

// Opens a new connection on every check, so each answer follows the display as it is now.
bool display_with_xtest() {
  auto conn = x_session::open();
  return conn && x_session::has_xtest(*conn);
}

class XPermissions final : public Permissions {
 public:
  bool screen() override { return display_with_xtest(); }
  bool input() override { return display_with_xtest(); }
  void request_screen() override {}
};

}  // namespace

Permissions& system() {
  static XPermissions permissions;
  return permissions;
}

}  // namespace kivo_assist::permissions
