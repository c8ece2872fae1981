// What a screen reader finds in the kit's windows on the desktop, and the
// keyboard among their controls (see gtk_accessibility.hpp).
//
// Three GObject types: the canvas (a GtkFixed) whose accessible type is
// the canvas's accessible, which lists the accessible objects of the
// panel's views, the elements. An element holds the view it stands for
// only while that view is still in its panel's content; it answers as gone
// (defunct, no name, no children) once its canvas rebuilt its objects or
// went away.
#include "appkit/gtk_accessibility.hpp"

#include "appkit/backend.hpp"
#include "appkit/render.hpp"
#include "x11/local_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <atk/atk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
// Xlib last: its macros (None, Bool, Status) break what comes after it.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kivo_assist::appkit::gtk_accessibility {
namespace {

std::function<void()> settle_hook;

// ---------------------------------------------------------------------------
// Whose keys the display saw last.

// The agent's input comes from its own devices (local_input::agent_devices,
// asked on this watch's connection, which picks no pointer of its own, and
// again whenever the devices change); a key or button event of theirs may
// have made a screen reader act. Watched through XInput2's raw events,
// which every device's events produce whichever window they go to.
class AgentInput {
 public:
  void open(const char* name) {
    display_ = XOpenDisplay(name);
    if (!display_) return;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success || (major == 2 && minor < 1)) {
      close();
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) XISetMask(bits, type);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy_bits, XI_HierarchyChanged);
    XIEventMask hierarchy{XIAllDevices, static_cast<int>(sizeof hierarchy_bits), hierarchy_bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &hierarchy, 1);
    agent_ = local_input::agent_devices(display_);
    XSync(display_, False);
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, on_readable, this);
  }

  // Whether the device `id` is one of the agent's: every device is while
  // the display's input cannot be watched.
  bool agent_device(int id) {
    if (!display_) return true;
    drain();
    return agent_.count(id) != 0;
  }

  // Whether a press made now may have come from the agent's input: every
  // event the server made before this call is read first.
  bool agent_recent() {
    if (!display_) return true;
    XSync(display_, False);
    drain();
    return last_agent_ || (agent_at_ != 0 && g_get_monotonic_time() - agent_at_ < kRecent);
  }

 private:
  static constexpr std::int64_t kRecent = 1'000'000;  // µs

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    static_cast<AgentInput*>(data)->drain();
    return G_SOURCE_CONTINUE;
  }

  void drain() {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display_, cookie)) continue;
      if (cookie->evtype == XI_HierarchyChanged) {
        agent_ = local_input::agent_devices(display_);
      } else {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        last_agent_ = agent_.count(raw->sourceid) != 0;
        if (last_agent_) agent_at_ = g_get_monotonic_time();
      }
      XFreeEventData(display_, cookie);
    }
  }

  void close() {
    XCloseDisplay(display_);
    display_ = nullptr;
  }

  Display* display_ = nullptr;
  int opcode_ = 0;
  std::set<int> agent_;
  guint watch_ = 0;
  bool last_agent_ = false;
  std::int64_t agent_at_ = 0;
};

AgentInput& agent_input() {
  static AgentInput input;
  return input;
}

// ---------------------------------------------------------------------------
// The views as accessible objects.

bool within_hidden(const View* v) {
  for (; v; v = v->superview()) {
    if (v->hidden) return true;
  }
  return false;
}

bool is_radio(const View& v) {
  if (v.accessibility_role == "AXRadioButton") return true;
  auto* b = dynamic_cast<const Button*>(&v);
  return b && b->button_type == ButtonType::Radio;
}

AtkRole role_of(const View& v) {
  if (is_radio(v)) return ATK_ROLE_RADIO_BUTTON;
  if (v.accessibility_role == "AXButton" || dynamic_cast<const Button*>(&v)) return ATK_ROLE_PUSH_BUTTON;
  if (v.accessibility_role == "AXStaticText" || dynamic_cast<const TextField*>(&v)) return ATK_ROLE_LABEL;
  return ATK_ROLE_PANEL;
}

std::string name_of(const View& v) {
  if (!v.accessibility_label.empty()) return v.accessibility_label;
  if (auto* b = dynamic_cast<const Button*>(&v)) return b->title;
  if (auto* f = dynamic_cast<const TextField*>(&v)) return f->string_value;
  return {};
}

bool checked_of(const View& v) {
  if (v.accessibility_value) return *v.accessibility_value;
  auto* b = dynamic_cast<const Button*>(&v);
  return b && b->state != 0;
}

bool enabled_of(const View& v) {
  auto* c = dynamic_cast<const Control*>(&v);
  return !c || c->enabled;
}

// A view with an object of its own; the others lend theirs to their
// children.
bool exposed(const View& v) {
  if (v.accessibility_element || dynamic_cast<const Button*>(&v)) return true;
  auto* f = dynamic_cast<const TextField*>(&v);
  return f && !f->editable && !f->string_value.empty();
}

// A control the keyboard can reach.
bool focusable(const View& v) {
  auto* b = dynamic_cast<const Button*>(&v);
  return b && b->enabled && !within_hidden(&v);
}

struct Canvas;

// What an element stands for, and what it last told.
struct ElementData {
  Canvas* canvas = nullptr;  // none once gone
  View* view = nullptr;
  std::vector<AtkObject*> children;  // references held
  std::string name;                  // what get_name last returned
  std::string told_name;
  bool told_enabled = false;
  bool told_checked = false;
};

struct KaElement {
  AtkObject parent;
  ElementData* d;
};
struct KaElementClass {
  AtkObjectClass parent_class;
};

// One panel's canvas.
struct Canvas {
  Panel* panel = nullptr;
  GtkWidget* widget = nullptr;
  std::vector<std::pair<View*, bool>> seen;  // the views and their hidden flags at the last rebuild
  std::vector<AtkObject*> top;               // the canvas's children, references held
  std::vector<KaElement*> elements;          // every element made for `seen`, references held
  View* focus = nullptr;                     // the focused control, while in `seen`
  std::int64_t focus_tag = 0;
  bool active = false;  // the window has the keyboard focus
  bool ring = false;    // the focus is shown: Tab moved it since the window got the focus
  bool reachable = false;
  bool connected = false;
};

std::vector<std::pair<View*, bool>> views_now(const Panel& panel) {
  std::vector<std::pair<View*, bool>> out;
  for (View* v : panel.all_views()) out.emplace_back(v, v->hidden);
  return out;
}

// The element's view while it is still in its panel's content.
View* view_of(KaElement* e) {
  ElementData* d = e->d;
  if (!d || !d->canvas || !d->view || !d->canvas->panel) return nullptr;
  auto views = d->canvas->panel->all_views();
  return std::find(views.begin(), views.end(), d->view) != views.end() ? d->view : nullptr;
}

// The view's frame in its window's coordinates (top left, y down).
GdkRectangle in_window(const Panel& panel, const View& v) {
  Rect r = v.frame_in_window();
  return GdkRectangle{static_cast<int>(std::lround(r.min_x())),
                      static_cast<int>(std::lround(panel.frame().size.height - r.max_y())),
                      static_cast<int>(std::lround(r.size.width)), static_cast<int>(std::lround(r.size.height))};
}

GType ka_element_get_type();
#define KA_ELEMENT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), ka_element_get_type(), KaElement))
#define KA_IS_ELEMENT(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), ka_element_get_type()))

void ka_element_component_init(AtkComponentIface* iface);
void ka_element_action_init(AtkActionIface* iface);

G_DEFINE_TYPE_WITH_CODE(KaElement, ka_element, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, ka_element_component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, ka_element_action_init))

void ka_element_init(KaElement* e) { e->d = new ElementData; }

// Lets go of the element's view and children: it is gone.
void element_gone(KaElement* e) {
  ElementData* d = e->d;
  if (!d) return;
  d->canvas = nullptr;
  d->view = nullptr;
  for (AtkObject* child : d->children) g_object_unref(child);
  d->children.clear();
}

void ka_element_finalize(GObject* object) {
  KaElement* e = KA_ELEMENT(object);
  element_gone(e);
  delete e->d;
  e->d = nullptr;
  G_OBJECT_CLASS(ka_element_parent_class)->finalize(object);
}

const gchar* element_name(AtkObject* object) {
  KaElement* e = KA_ELEMENT(object);
  View* v = view_of(e);
  if (!v) return nullptr;
  e->d->name = name_of(*v);
  return e->d->name.c_str();
}

AtkRole element_role(AtkObject* object) {
  View* v = view_of(KA_ELEMENT(object));
  return v ? role_of(*v) : ATK_ROLE_INVALID;
}

gint element_n_children(AtkObject* object) {
  KaElement* e = KA_ELEMENT(object);
  return view_of(e) ? static_cast<gint>(e->d->children.size()) : 0;
}

AtkObject* element_ref_child(AtkObject* object, gint i) {
  KaElement* e = KA_ELEMENT(object);
  if (!view_of(e) || i < 0 || static_cast<std::size_t>(i) >= e->d->children.size()) return nullptr;
  return ATK_OBJECT(g_object_ref(e->d->children[static_cast<std::size_t>(i)]));
}

const std::vector<AtkObject*>* siblings_of(AtkObject* object);

gint element_index(AtkObject* object) {
  const auto* list = siblings_of(object);
  if (!list) return -1;
  auto it = std::find(list->begin(), list->end(), object);
  return it == list->end() ? -1 : static_cast<gint>(it - list->begin());
}

AtkStateSet* element_states(AtkObject* object) {
  AtkStateSet* set = atk_state_set_new();
  KaElement* e = KA_ELEMENT(object);
  View* v = view_of(e);
  if (!v) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  Canvas& c = *e->d->canvas;
  if (!within_hidden(v)) {
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    if (c.panel->is_visible() && gtk_widget_get_mapped(c.widget)) atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
  if (enabled_of(*v)) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  if (dynamic_cast<Button*>(v)) {
    atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    if (c.active && c.focus == v) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  }
  if (is_radio(*v)) {
    atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
    if (checked_of(*v)) atk_state_set_add_state(set, ATK_STATE_CHECKED);
  }
  return set;
}

void ka_element_class_init(KaElementClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = ka_element_finalize;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = element_name;
  atk->get_role = element_role;
  atk->get_n_children = element_n_children;
  atk->ref_child = element_ref_child;
  atk->get_index_in_parent = element_index;
  atk->ref_state_set = element_states;
}

// Where the element is: in the window, on the screen, or within its
// parent element.
void element_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType type) {
  *x = *y = *width = *height = -1;
  KaElement* e = KA_ELEMENT(component);
  View* v = view_of(e);
  if (!v) return;
  Canvas& c = *e->d->canvas;
  GdkRectangle r = in_window(*c.panel, *v);
  if (type == ATK_XY_SCREEN) {
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(c.widget));
    int ox = 0, oy = 0;
    if (window) gdk_window_get_origin(window, &ox, &oy);
    r.x += ox;
    r.y += oy;
  } else if (type == ATK_XY_PARENT) {
    AtkObject* parent = atk_object_get_parent(ATK_OBJECT(component));
    if (parent && KA_IS_ELEMENT(parent)) {
      if (View* up = view_of(KA_ELEMENT(parent))) {
        GdkRectangle p = in_window(*c.panel, *up);
        r.x -= p.x;
        r.y -= p.y;
      }
    }
  }
  *x = r.x;
  *y = r.y;
  *width = r.width;
  *height = r.height;
}

void set_focus(Canvas& c, View* v);

gboolean element_grab_focus(AtkComponent* component) {
  KaElement* e = KA_ELEMENT(component);
  View* v = view_of(e);
  if (!v || !focusable(*v)) return FALSE;
  set_focus(*e->d->canvas, v);
  return TRUE;
}

void ka_element_component_init(AtkComponentIface* iface) {
  iface->get_extents = element_extents;
  iface->grab_focus = element_grab_focus;
}

// ---------------------------------------------------------------------------
// Pressing.

// A press asked for over AT-SPI, carried out once the call is answered:
// the press may rebuild the window and its objects.
struct Press {
  KaElement* element;  // a reference
  Event event;
};

gboolean press_later(gpointer data) {
  std::unique_ptr<Press> press(static_cast<Press*>(data));
  if (auto* control = dynamic_cast<Control*>(view_of(press->element))) {
    dispatch::press(*control, press->event);
    if (settle_hook) settle_hook();
  }
  g_object_unref(press->element);
  return G_SOURCE_REMOVE;
}

gint action_count(AtkAction* action) {
  View* v = view_of(KA_ELEMENT(action));
  return dynamic_cast<Button*>(v) ? 1 : 0;
}

gboolean action_do(AtkAction* action, gint i) {
  KaElement* e = KA_ELEMENT(action);
  auto* button = dynamic_cast<Button*>(view_of(e));
  if (i != 0 || !button || !button->enabled) return FALSE;
  // A screen reader acts on its user's keys: the press comes as a key
  // press, the agent's when the agent's input may have caused it.
  Event event;
  event.type = EventType::KeyDown;
  event.timestamp = system_uptime();
  event.source_user_data = agent_input().agent_recent() ? kAgentMarker : 0;
  g_idle_add(press_later, new Press{KA_ELEMENT(g_object_ref(e)), event});
  return TRUE;
}

const gchar* action_name(AtkAction* action, gint i) { return i == 0 && action_count(action) ? "click" : nullptr; }

void ka_element_action_init(AtkActionIface* iface) {
  iface->get_n_actions = action_count;
  iface->do_action = action_do;
  iface->get_name = action_name;
}

// ---------------------------------------------------------------------------
// The canvas and its accessible.

struct KaCanvas {
  GtkFixed parent;
  Canvas* state;
};
struct KaCanvasClass {
  GtkFixedClass parent_class;
};
// A container's accessible (what GTK gives a GtkFixed), its children ours.
struct KaCanvasAccessible {
  GtkContainerAccessible parent;
};
struct KaCanvasAccessibleClass {
  GtkContainerAccessibleClass parent_class;
};

GType ka_canvas_get_type();
GType ka_canvas_accessible_get_type();
#define KA_CANVAS(o) (G_TYPE_CHECK_INSTANCE_CAST((o), ka_canvas_get_type(), KaCanvas))
#define KA_IS_CANVAS(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), ka_canvas_get_type()))

G_DEFINE_TYPE(KaCanvas, ka_canvas, GTK_TYPE_FIXED)
G_DEFINE_TYPE(KaCanvasAccessible, ka_canvas_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE)

Canvas* canvas_of(GtkWidget* widget) {
  return widget && KA_IS_CANVAS(widget) ? KA_CANVAS(widget)->state : nullptr;
}

Canvas* canvas_of_accessible(AtkObject* object) {
  return canvas_of(gtk_accessible_get_widget(GTK_ACCESSIBLE(object)));
}

const std::vector<AtkObject*>* siblings_of(AtkObject* object) {
  AtkObject* parent = atk_object_get_parent(object);
  if (!parent) return nullptr;
  if (KA_IS_ELEMENT(parent)) return view_of(KA_ELEMENT(parent)) ? &KA_ELEMENT(parent)->d->children : nullptr;
  if (GTK_IS_ACCESSIBLE(parent)) {
    if (Canvas* c = canvas_of_accessible(parent)) return &c->top;
  }
  return nullptr;
}

KaElement* element_of(Canvas& c, const View* v) {
  for (KaElement* e : c.elements) {
    if (e->d->view == v) return e;
  }
  return nullptr;
}

// Lets go of every object made for the content: each is gone.
void drop_objects(Canvas& c, bool tell) {
  AtkObject* self = tell ? gtk_widget_get_accessible(c.widget) : nullptr;
  for (std::size_t i = c.top.size(); i-- > 0;) {
    if (self) g_signal_emit_by_name(self, "children-changed::remove", static_cast<guint>(i), c.top[i]);
    g_object_unref(c.top[i]);
  }
  c.top.clear();
  for (KaElement* e : c.elements) {
    element_gone(e);
    if (tell) atk_object_notify_state_change(ATK_OBJECT(e), ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(e);
  }
  c.elements.clear();
}

GtkWidget* entry_of(Canvas& c, const TextField* field) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(c.widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l; l = l->next) {
    if (g_object_get_data(G_OBJECT(l->data), "kivo-field") == field) found = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return found;
}

// The objects of `v` and the views within it, into `into` as children of
// `parent`.
void build(Canvas& c, View& v, AtkObject* parent, std::vector<AtkObject*>& into) {
  if (v.hidden) return;
  if (auto* field = dynamic_cast<TextField*>(&v); field && field->editable) {
    if (GtkWidget* entry = entry_of(c, field)) into.push_back(ATK_OBJECT(g_object_ref(gtk_widget_get_accessible(entry))));
    return;
  }
  if (!exposed(v)) {
    for (const auto& child : v.subviews()) build(c, *child, parent, into);
    return;
  }
  auto* e = KA_ELEMENT(g_object_new(ka_element_get_type(), nullptr));
  e->d->canvas = &c;
  e->d->view = &v;
  e->d->told_name = name_of(v);
  e->d->told_enabled = enabled_of(v);
  e->d->told_checked = checked_of(v);
  atk_object_set_parent(ATK_OBJECT(e), parent);
  c.elements.push_back(e);
  into.push_back(ATK_OBJECT(g_object_ref(e)));
  for (const auto& child : v.subviews()) build(c, *child, ATK_OBJECT(e), e->d->children);
}

void tell_focus(Canvas& c, View* v, bool on) {
  if (KaElement* e = v ? element_of(c, v) : nullptr) atk_object_notify_state_change(ATK_OBJECT(e), ATK_STATE_FOCUSED, on);
}

void rebuild(Canvas& c) {
  drop_objects(c, true);
  c.seen = views_now(*c.panel);
  AtkObject* self = gtk_widget_get_accessible(c.widget);
  if (View* content = c.panel->content_view()) build(c, *content, self, c.top);
  for (std::size_t i = 0; i < c.top.size(); ++i)
    g_signal_emit_by_name(self, "children-changed::add", static_cast<guint>(i), c.top[i]);
  // The focus stays with the control of the same tag in the new content.
  c.focus = nullptr;
  if (c.focus_tag != 0) {
    for (auto& [v, hidden] : c.seen) {
      auto* control = dynamic_cast<Control*>(v);
      if (control && control->tag == c.focus_tag && focusable(*v)) c.focus = v;
    }
  }
  if (c.active) tell_focus(c, c.focus, true);
}

// The states an element told last, against its view's now.
void tell_changes(Canvas& c) {
  for (KaElement* e : c.elements) {
    View* v = e->d->view;
    ElementData& d = *e->d;
    AtkObject* object = ATK_OBJECT(e);
    if (bool on = enabled_of(*v); on != d.told_enabled) {
      d.told_enabled = on;
      atk_object_notify_state_change(object, ATK_STATE_ENABLED, on);
      atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, on);
    }
    if (bool on = checked_of(*v); on != d.told_checked) {
      d.told_checked = on;
      atk_object_notify_state_change(object, ATK_STATE_CHECKED, on);
    }
    if (std::string name = name_of(*v); name != d.told_name) {
      d.told_name = std::move(name);
      g_object_notify(G_OBJECT(object), "accessible-name");
    }
  }
}

void ka_canvas_init(KaCanvas* canvas) { canvas->state = nullptr; }

void ka_canvas_dispose(GObject* object) {
  KaCanvas* canvas = KA_CANVAS(object);
  if (Canvas* c = canvas->state) {
    canvas->state = nullptr;
    drop_objects(*c, false);
    delete c;
  }
  G_OBJECT_CLASS(ka_canvas_parent_class)->dispose(object);
}

void ka_canvas_class_init(KaCanvasClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = ka_canvas_dispose;
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), ka_canvas_accessible_get_type());
}

void ka_canvas_accessible_init(KaCanvasAccessible*) {}

void canvas_accessible_initialize(AtkObject* object, gpointer data) {
  ATK_OBJECT_CLASS(ka_canvas_accessible_parent_class)->initialize(object, data);
  object->role = ATK_ROLE_FILLER;
}

gint canvas_n_children(AtkObject* object) {
  Canvas* c = canvas_of_accessible(object);
  return c ? static_cast<gint>(c->top.size()) : 0;
}

AtkObject* canvas_ref_child(AtkObject* object, gint i) {
  Canvas* c = canvas_of_accessible(object);
  if (!c || i < 0 || static_cast<std::size_t>(i) >= c->top.size()) return nullptr;
  return ATK_OBJECT(g_object_ref(c->top[static_cast<std::size_t>(i)]));
}

void ka_canvas_accessible_class_init(KaCanvasAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->initialize = canvas_accessible_initialize;
  atk->get_n_children = canvas_n_children;
  atk->ref_child = canvas_ref_child;
}

// ---------------------------------------------------------------------------
// The keyboard.

GtkWidget* focused_entry(Canvas& c) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_toplevel(c.widget)));
  return focus && GTK_IS_ENTRY(focus) ? focus : nullptr;
}

void set_focus(Canvas& c, View* v) {
  if (auto* field = dynamic_cast<TextField*>(v)) {
    tell_focus(c, c.focus, false);
    c.focus = nullptr;
    c.focus_tag = 0;
    if (GtkWidget* entry = entry_of(c, field)) gtk_widget_grab_focus(entry);
  } else if (v != c.focus) {
    gtk_window_set_focus(GTK_WINDOW(gtk_widget_get_toplevel(c.widget)), nullptr);
    if (c.active) tell_focus(c, c.focus, false);
    c.focus = v;
    auto* control = dynamic_cast<Control*>(v);
    c.focus_tag = control ? control->tag : 0;
    if (c.active) tell_focus(c, c.focus, true);
  }
  gtk_widget_queue_draw(gtk_widget_get_toplevel(c.widget));
}

// The keyboard's stops, in the content's order: enabled buttons, entries.
std::vector<View*> stops(Canvas& c) {
  std::vector<View*> out;
  for (View* v : c.panel->all_views()) {
    auto* field = dynamic_cast<TextField*>(v);
    if (focusable(*v) || (field && field->editable && !within_hidden(v) && entry_of(c, field))) out.push_back(v);
  }
  return out;
}

void focus_moved(Canvas& c, bool in) {
  if (c.active == in) return;
  c.active = in;
  c.ring = false;
  if (in && c.reachable && !c.focus && !focused_entry(c)) {
    // A window that took the keyboard for a screen reader's user starts at
    // its Return button (the safe one, which Return presses anyway).
    for (View* v : c.panel->all_views()) {
      auto* b = dynamic_cast<Button*>(v);
      if (b && b->key_equivalent == "\r" && focusable(*v)) {
        set_focus(c, v);  // told there
        return;
      }
    }
  }
  tell_focus(c, c.focus, in);
  gtk_widget_queue_draw(gtk_widget_get_toplevel(c.widget));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (Canvas* c = canvas_of(GTK_WIDGET(data))) focus_moved(*c, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  if (Canvas* c = canvas_of(GTK_WIDGET(data))) focus_moved(*c, false);
  return FALSE;
}

// A window the person must answer, mapped while a screen reader runs,
// takes the keyboard focus itself: the window manager gives none to a
// window it does not manage (an override-redirect one), and there may be
// no window manager at all.
gboolean on_map(GtkWidget* window, GdkEvent*, gpointer data) {
  Canvas* c = canvas_of(GTK_WIDGET(data));
  GdkWindow* w = gtk_widget_get_window(window);
  if (!c || !c->reachable || !w) return FALSE;
  GdkDisplay* display = gdk_window_get_display(w);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(w), RevertToParent, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(display);
  return FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------

void install(std::function<void()> settle) {
  settle_hook = std::move(settle);
  if (GdkDisplay* display = gdk_display_get_default()) agent_input().open(gdk_display_get_name(display));
}

bool agent_device(int id) { return agent_input().agent_device(id); }

bool screen_reader_on() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return on;
}

GtkWidget* canvas_new(Panel& panel) {
  auto* canvas = KA_CANVAS(g_object_new(ka_canvas_get_type(), nullptr));
  canvas->state = new Canvas;
  canvas->state->panel = &panel;
  canvas->state->widget = GTK_WIDGET(canvas);
  return GTK_WIDGET(canvas);
}

void canvas_destroy(GtkWidget* canvas) {
  if (GtkWidget* window = gtk_widget_get_toplevel(canvas); window != canvas)
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, canvas);
  gtk_widget_destroy(canvas);
}

void mark_entry(GtkWidget* entry, TextField* field) { g_object_set_data(G_OBJECT(entry), "kivo-field", field); }

void refresh(GtkWidget* canvas) {
  Canvas* c = canvas_of(canvas);
  if (!c) return;
  if (views_now(*c->panel) != c->seen) rebuild(*c);
  else tell_changes(*c);
}

void before_show(GtkWidget* canvas) {
  Canvas* c = canvas_of(canvas);
  if (!c) return;
  GtkWidget* window = gtk_widget_get_toplevel(canvas);
  if (!GTK_IS_WINDOW(window)) return;
  if (!c->connected) {
    c->connected = true;
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), canvas);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), canvas);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), canvas);
  }
  const Panel& panel = *c->panel;
  bool must_answer = (panel.style_mask() & kStyleTitled) != 0 && !panel.can_become_key_window();
  if (!must_answer) return;
  c->reachable = screen_reader_on();
  gtk_window_set_accept_focus(GTK_WINDOW(window), c->reachable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), c->reachable);
}

bool key(GtkWidget* canvas, const GdkEventKey& key, const Event& event) {
  Canvas* c = canvas_of(canvas);
  if (!c) return false;
  refresh(canvas);
  guint k = key.keyval;
  if (k == GDK_KEY_Tab || k == GDK_KEY_ISO_Left_Tab || k == GDK_KEY_KP_Tab) {
    auto list = stops(*c);
    if (list.empty()) return false;
    bool back = k == GDK_KEY_ISO_Left_Tab || (key.state & GDK_SHIFT_MASK);
    View* now = c->focus;
    if (GtkWidget* entry = focused_entry(*c)) now = static_cast<TextField*>(g_object_get_data(G_OBJECT(entry), "kivo-field"));
    auto at = std::find(list.begin(), list.end(), now);
    std::ptrdiff_t n = static_cast<std::ptrdiff_t>(list.size());
    std::ptrdiff_t i = at == list.end() ? (back ? n - 1 : 0) : ((at - list.begin()) + (back ? n - 1 : 1)) % n;
    c->ring = true;
    set_focus(*c, list[static_cast<std::size_t>(i)]);
    return true;
  }
  if ((k == GDK_KEY_space || k == GDK_KEY_KP_Space) && c->focus && !focused_entry(*c)) {
    if (auto* control = dynamic_cast<Control*>(c->focus)) dispatch::press(*control, event);
    return true;
  }
  return false;
}

void draw_focus(GtkWidget* canvas, cairo_t* cr) {
  Canvas* c = canvas_of(canvas);
  if (!c || !c->active || !c->ring || !c->focus) return;
  auto views = c->panel->all_views();
  if (std::find(views.begin(), views.end(), c->focus) == views.end() || within_hidden(c->focus)) return;
  appkit_render::draw_focus_ring(cr, *c->panel, *c->focus);
}

}  // namespace kivo_assist::appkit::gtk_accessibility
