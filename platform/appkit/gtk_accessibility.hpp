// gtk_accessibility: what a screen reader finds in the kit's windows on the
// desktop, and the keyboard among their controls.
//
// The kit's controls are drawn, not GTK widgets, so each panel's window
// holds a canvas (a GtkFixed, which also holds the editable fields' GTK
// entries) whose accessible object (ATK, which GTK's bridge serves over
// AT-SPI) lists the panel's views as accessible objects of their own:
// buttons as push buttons named by their titles, radio buttons and the
// views marked as radio buttons (`View::accessibility_role`
// "AXRadioButton") with their checked state (`View::accessibility_value`,
// else the button's state), labels as labels, a view marked as an
// accessibility element by its label, the entries as GTK makes them. Each
// object has its place on the screen, and a control its "click" action,
// which presses it as the keyboard does. The objects follow the panel's
// content: rebuilt when the content changes (the old ones then answer as
// gone), their enabled and checked states told as they change.
//
// What counts as the person's press: an action asked for over AT-SPI
// comes as a key press (a screen reader acts when its user presses its
// keys), which the interface counts as the person's only while a screen
// reader runs. It carries the agent's marker when the key or button
// event the display saw last came from the agent's devices
// (local_input::agent_devices), or any did within the last second, since the
// agent's keys can drive a screen reader as well as a person's can; when
// the display's input cannot be watched, every such press carries it.
//
// The keyboard: Tab and Shift+Tab move the focus among the enabled
// buttons and the entries of a focused window, Space presses the focused
// button (with the key press as its event). A titled panel that may not
// become key (a window the person must answer) takes the keyboard focus
// when it appears while a screen reader runs, so that its user reaches it,
// and starts at its Return button.
//
// Callers: gtk_backend.cpp only. Thread rules: GTK's main thread.
#pragma once

#include <functional>

#include "appkit/appkit.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;
typedef struct _GdkEventKey GdkEventKey;

namespace kivo_assist::appkit::gtk_accessibility {

// Once, when the desktop opens: `settle` brings what a press changed in
// the kit to the screen.
void install(std::function<void()> settle);

// Whether the input device with XInput2 id `id` is one of the agent's
// (local_input::agent_devices, read on a connection of this layer's own
// and again when the devices change); every device is while the display's
// input cannot be watched.
bool agent_device(int id);

// Whether a screen reader runs: the accessibility bus's
// ScreenReaderEnabled, asked on the session bus this process was given
// (none is started).
bool screen_reader_on();

// The panel's canvas, to hold its window's content. Its objects answer as
// gone once the canvas is destroyed (with its window).
GtkWidget* canvas_new(Panel& panel);
// Takes the canvas out of its window and destroys it (its entries with
// it): its objects answer as gone, and nothing of it follows the window.
void canvas_destroy(GtkWidget* canvas);
// `entry` stands for `field` on its canvas.
void mark_entry(GtkWidget* entry, TextField* field);
// The panel's content or its views' states may have changed: the
// accessible objects follow.
void refresh(GtkWidget* canvas);

// Before the canvas's window is shown: it takes the keyboard focus when
// it must be answered and a screen reader runs; from now on the canvas
// follows its window's focus.
void before_show(GtkWidget* canvas);
// A key press in the window (`event` is the kit's event for it): true when
// it was taken.
bool key(GtkWidget* canvas, const GdkEventKey& key, const Event& event);
// Draws the focus ring over the window's drawing, once Tab has moved the
// focus in the focused window.
void draw_focus(GtkWidget* canvas, cairo_t* cr);

}  // namespace kivo_assist::appkit::gtk_accessibility
