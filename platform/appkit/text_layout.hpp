// text_layout: the kit's text as pango lays it out, for the renderer. The
// same layout measures a text (text.hpp) and draws it (render.cpp), so what
// a window's layout measured is what a picture or the desktop shows: the
// same fonts, at the same size, shaped the same way (see text.hpp).
//
// Callers: text.cpp and render.cpp only.
// Thread rules: any thread; a layout belongs to the thread that made it
// (each thread has its own pango context).
#pragma once

#include <string_view>

#include "appkit/geometry.hpp"

typedef struct _PangoLayout PangoLayout;

namespace kivo_assist::appkit {

// `text` set in `font` on one line (line breaks drawn as characters), in
// this thread's context; bytes that are not UTF-8 become U+FFFD. The caller
// holds a reference (g_object_unref); the layout is shared with the next
// callers of the same text and font (this thread keeps the layouts it
// made lately), so it is drawn and read, never changed.
PangoLayout* text_layout(std::string_view text, const Font& font);

// Drops this thread's pango context and fonts; the next measure or layout
// makes them again.
void release_text_fonts();

}  // namespace kivo_assist::appkit
