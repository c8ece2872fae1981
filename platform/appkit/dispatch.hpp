// dispatch: where a person's click on a panel, a key on the key window, or
// a menu choice is turned into the kit's behaviour, the same whatever
// window system delivered it: the control's action sent to its target (the
// interface's command), a plain view's mouse handling, the window's
// cancelOperation:, the default button's click, the menu item's action.
// Each sets the current event for the time it is handled (the interface
// reads its marker and age there), then drains what the kit kept alive for
// it.
//
// Callers: the back-ends only: the person's desktop (gtk_backend.cpp) and
// the recorded world (world.cpp), which both turn what happened into an
// `Event` first.
// Thread rules: the process's main thread, like the kit.
#pragma once

#include "appkit/events.hpp"
#include "appkit/menus.hpp"
#include "appkit/views.hpp"
#include "appkit/windows.hpp"

namespace kivo_assist::appkit {

namespace dispatch {

// A left click on `view` carried by `event` (its type, time and marker):
// nothing when the window is not ordered in, the view or one above it is
// hidden, or it is a disabled control. A click on a window that is not key
// acts at once only when the view accepts the first mouse; otherwise the
// window only becomes key (when it may). A control: radio buttons turn on,
// then its action goes to its target, with the current event set to the
// click. Any other view gets mouse down and up. True when it acted.
bool click(View& view, Event event);
// One mouse event to a plain view (down, dragged or up), as current event.
void mouse(View& view, const Event& event);
// Escape on `window`: its cancelOperation:, with a key press as the
// current event. Return: the enabled button with the key equivalent "\r".
// False when nothing took it.
bool escape(Panel& window);
bool return_key(Panel& window);
// A menu item chosen: only an enabled item with an action and no submenu.
bool choose(MenuItem& item);

}  // namespace dispatch

}  // namespace kivo_assist::appkit
