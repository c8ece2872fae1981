// The desktop's tray, browser and clipboard on GTK 3, GIO and Ayatana
// AppIndicator. Everything GTK-facing of the module is here.
#include "appkit/status_tray.hpp"

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

namespace kivo_assist::status_tray {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 5000;
constexpr int kMaxSide = 1024;

// The GError's message, and the error freed.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Result<void> ensure_gtk() {
  if (gdk_display_get_default()) return ok();
  if (!gtk_init_check(nullptr, nullptr) || !gdk_display_get_default()) {
    return fail("no display: GTK could not open the X display");
  }
  return ok();
}

// `text` as plain text for the tray: invalid UTF-8 and control characters
// (C0, DEL, C1) become U+FFFD.
std::string shown_text(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out;
  out.reserve(text.size());
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = 0xFFFD;
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  }
  g_free(valid);
  return out;
}

// The name AppIndicator gives the item's objects: ASCII letters and digits
// kept, anything else '_'.
std::string clean_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return out;
}

std::set<std::string>& open_ids() {
  static std::set<std::string> ids;
  return ids;
}

// A folder of this process for the item's pictures: under $XDG_RUNTIME_DIR
// when that names a folder, else the temporary folder; mode 0700.
Result<std::string> private_folder() {
  std::string base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) base = runtime;
  else base = g_get_tmp_dir();
  std::string pattern = base + "/kivo-tray-XXXXXX";
  if (!mkdtemp(pattern.data())) return system_error("tray pictures folder " + base, errno);
  return pattern;
}

// What the tray's widgets share with the item: the menu's generation, and
// what the watcher says.
struct Core {
  std::uint64_t generation = 0;
  bool watcher = false;    // a watcher is on the bus
  bool connected = false;  // the watcher took the item
  bool host = false;       // the watcher has a tray to show it
};

// One line's act, owned by its menu item's "activate" handler.
struct ItemAct {
  std::weak_ptr<Core> core;
  std::uint64_t generation = 0;
  bool checked = false;
  bool restoring = false;
  std::function<void()> chosen;  // empty for a line that does not act
};

// A choice on its way to the main loop.
struct Choice {
  std::weak_ptr<Core> core;
  std::uint64_t generation = 0;
  std::function<void()> chosen;
};

gboolean run_choice(gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  auto core = choice->core.lock();
  // Lines of a menu replaced since the click (or of an item gone) do not
  // act. The choice holds its own callback: replacing the menu from inside
  // it frees nothing in use.
  if (core && core->generation == choice->generation) choice->chosen();
  return G_SOURCE_REMOVE;
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* act = static_cast<ItemAct*>(data);
  if (act->restoring) return;
  // A check item toggles itself when chosen; its mark stays what the lines
  // say (setting it back activates the item once more, which is ignored).
  if (GTK_IS_CHECK_MENU_ITEM(item) &&
      bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) != act->checked) {
    act->restoring = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), act->checked);
    act->restoring = false;
  }
  // The tray's bus interface activates any item it names, disabled or not.
  if (!act->chosen || !gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_choice, new Choice{act->core, act->generation, act->chosen},
                  [](gpointer data) { delete static_cast<Choice*>(data); });
}

GtkWidget* menu_of(std::vector<Line>& lines, const std::shared_ptr<Core>& core) {
  GtkWidget* menu = gtk_menu_new();
  for (Line& line : lines) {
    GtkWidget* item = nullptr;
    if (line.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      std::string title = shown_text(line.title);
      item = line.checked ? gtk_check_menu_item_new_with_label(title.c_str())
                          : gtk_menu_item_new_with_label(title.c_str());
      if (line.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
      if (line.bold) {
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", title.c_str());
        gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))), markup);
        g_free(markup);
      }
      gtk_widget_set_sensitive(item, line.enabled);
      if (!line.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu_of(line.submenu, core));
      }
      bool acts = line.enabled && line.submenu.empty() && line.chosen;
      if (acts || line.checked) {
        auto* act = new ItemAct{core, core->generation, line.checked, false,
                                acts ? std::move(line.chosen) : std::function<void()>()};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), act,
                              [](gpointer data, GClosure*) { delete static_cast<ItemAct*>(data); },
                              GConnectFlags(0));
      }
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

// Asks the watcher whether a tray is registered; the answer arrives on
// the main loop.
void read_host(GDBusConnection* bus, const std::shared_ptr<Core>& core) {
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Core>> weak(static_cast<std::weak_ptr<Core>*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto alive = weak->lock();
        if (!alive) {
          if (reply) g_variant_unref(reply);
          return;
        }
        bool host = false;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        alive->host = host;
      },
      new std::weak_ptr<Core>(core));
}

// Follows the watcher's name on the bus. AppIndicator registers the item
// with each new owner of the name itself (and says so with its
// connection-changed signal); a watcher that leaves takes the item and its
// tray with it.
guint watch_watcher(GDBusConnection* bus, const std::shared_ptr<Core>& core) {
  return g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto alive = static_cast<std::weak_ptr<Core>*>(data)->lock()) alive->watcher = true;
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto alive = static_cast<std::weak_ptr<Core>*>(data)->lock()) {
          alive->watcher = false;
          alive->connected = false;
          alive->host = false;
        }
      },
      new std::weak_ptr<Core>(core), [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
}

// AppIndicator without its fallback to an old-style tray icon, which it
// makes while no watcher takes the item: that code reads past the end of
// the icon search path now and then and crashes the process. Without a
// watcher the item is simply not shown, and `shown` says so.
GType indicator_type() {
  static GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "KivoAssistTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator = static_cast<AppIndicatorClass*>(klass);
        indicator->fallback = nullptr;
        indicator->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::string id, std::string folder, GDBusConnection* bus, bool watcher)
      : id_(std::move(id)), folder_(std::move(folder)), bus_(bus), core_(std::make_shared<Core>()) {
    core_->watcher = watcher;
    name_watch_ = watch_watcher(bus_, core_);
    indicator_ = APP_INDICATOR(g_object_new(indicator_type(), "id", id_.c_str(), "category", "ApplicationStatus",
                                            "icon-name", "", "icon-theme-path", folder_.c_str(), nullptr));
    app_indicator_set_title(indicator_, id_.c_str());
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), this);
    host_signal_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_watcher_signal, new std::weak_ptr<Core>(core_),
        [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    read_host(bus_, core_);
    // The item registers once it has a menu.
    std::vector<Line> none;
    set_lines(std::move(none));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override {
    ++core_->generation;
    g_bus_unwatch_name(name_watch_);
    g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    g_object_unref(bus_);
    for (const auto& file : files_) unlink(file.c_str());
    rmdir(folder_.c_str());
    open_ids().erase(id_);
  }

  void set_image(const Picture& picture) override {
    std::string name = write_picture(picture);
    app_indicator_set_icon_full(indicator_, name.c_str(), title_.empty() ? id_.c_str() : title_.c_str());
  }

  void set_title(std::string_view title) override {
    title_ = shown_text(title);
    app_indicator_set_label(indicator_, title_.c_str(), title_.c_str());
    app_indicator_set_title(indicator_, title_.c_str());
  }

  void set_lines(std::vector<Line> lines) override {
    ++core_->generation;
    GtkWidget* menu = menu_of(lines, core_);
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
  }

  bool shown() const override { return core_->watcher && core_->connected && core_->host; }
  bool watched() const override { return core_->watcher; }

 private:
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->core_->connected = connected;
    if (connected) read_host(tray->bus_, tray->core_);
  }

  static void on_watcher_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* member,
                                GVariant*, gpointer data) {
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core) return;
    if (std::strcmp(member, "StatusNotifierHostRegistered") == 0) core->host = true;
    else if (std::strcmp(member, "StatusNotifierHostUnregistered") == 0) read_host(bus, core);
  }


  // Writes `picture` as a new PNG file of the folder; its icon name, or
  // "" (no image) when the picture is empty, malformed or cannot be written.
  std::string write_picture(const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0 || picture.width > kMaxSide || picture.height > kMaxSide ||
        picture.argb.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height)) {
      return "";
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return "";
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < picture.height; ++y) {
      std::memcpy(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                  picture.argb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width),
                  static_cast<std::size_t>(picture.width) * 4);
    }
    cairo_surface_mark_dirty(surface);
    std::string name = id_ + "-" + std::to_string(++pictures_);
    std::string path = folder_ + "/" + name + ".png";
    std::string partial = path + ".part";
    // Written whole, then renamed: the tray never reads half a file.
    bool written = cairo_surface_write_to_png(surface, partial.c_str()) == CAIRO_STATUS_SUCCESS &&
                   rename(partial.c_str(), path.c_str()) == 0;
    cairo_surface_destroy(surface);
    if (!written) {
      unlink(partial.c_str());
      return "";
    }
    files_.push_back(path);
    // The tray may still be reading the picture before this one.
    while (files_.size() > 2) {
      unlink(files_.front().c_str());
      files_.pop_front();
    }
    return name;
  }

  std::string id_;
  std::string folder_;
  GDBusConnection* bus_;
  std::shared_ptr<Core> core_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  guint host_signal_ = 0;
  guint name_watch_ = 0;
  std::string title_;
  std::uint64_t pictures_ = 0;
  std::deque<std::string> files_;
};

}  // namespace

Result<std::unique_ptr<Tray>> open(std::string_view id) {
  if (id.empty()) return fail("tray: an item needs a name");
  std::string name = clean_id(id);
  if (open_ids().count(name)) return fail("tray: an item named " + name + " is open already");
  KA_TRY(ensure_gtk());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("tray: no session bus: " + take_message(error));
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (!reply) {
    g_object_unref(bus);
    return fail("tray: the session bus did not answer: " + take_message(error));
  }
  gboolean has_watcher = FALSE;
  g_variant_get(reply, "(b)", &has_watcher);
  g_variant_unref(reply);
  auto folder = private_folder();
  if (!folder) {
    g_object_unref(bus);
    return folder.take_error();
  }
  open_ids().insert(name);
  return std::unique_ptr<Tray>(new IndicatorTray(name, *folder, bus, has_watcher));
}

namespace {

// Whether `uri` is written only with the characters an address may hold:
// ASCII letters, digits, the reserved and unreserved marks, and '%' with
// two hex digits (anything else, blanks and controls included, must be
// escaped).
bool plain_address(std::string_view uri) {
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (g_ascii_isalnum(c) || kMarks.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < uri.size() && g_ascii_isxdigit(uri[i + 1]) && g_ascii_isxdigit(uri[i + 2])) continue;
    return false;
  }
  return true;
}

// Puts the desktop's variables that this process keeps under
// kDesktopPrefix back under their own names in what `context` launches.
void with_the_desktops_variables(GAppLaunchContext* context) {
  gchar** environment = g_get_environ();
  for (gchar** e = environment; *e; ++e) {
    std::string_view entry(*e);
    std::size_t equals = entry.find('=');
    if (!entry.starts_with(kDesktopPrefix) || equals == std::string_view::npos || equals == kDesktopPrefix.size())
      continue;
    std::string kept(entry.substr(0, equals));
    std::string name = kept.substr(kDesktopPrefix.size());
    g_app_launch_context_setenv(context, name.c_str(), *e + equals + 1);
    g_app_launch_context_unsetenv(context, kept.c_str());
  }
  g_strfreev(environment);
}

}  // namespace

Result<void> open_uri(std::string_view uri) {
  std::string text(uri);
  if (!plain_address(uri) || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return fail("not a web address: " + shown_text(uri));
  }
  gchar* scheme = g_uri_parse_scheme(text.c_str());
  bool web = scheme && (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0);
  g_free(scheme);
  if (!web) return fail("not a web address: " + shown_text(uri));
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  } else {
    context = g_app_launch_context_new();
  }
  with_the_desktops_variables(context);
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) return fail("no browser opened " + text + ": " + take_message(error));
  return ok();
}

namespace {

void give_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->c_str(), static_cast<gint>(text->size()));
}

void drop_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

// Serves `text` on `clipboard`; false when the selection could not be taken.
bool offer_text(GtkClipboard* clipboard, const std::string& text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);
  bool taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), give_text, drop_text, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return false;
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

}  // namespace

Result<void> set_clipboard_text(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(G_MAXINT) ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail("clipboard: not text (broken UTF-8 or a NUL character)");
  }
  KA_TRY(ensure_gtk());
  std::string copy(text);
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!offer_text(clipboard, copy)) return fail("clipboard: could not take the X clipboard");
  if (!offer_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_PRIMARY), copy)) {
    return fail("clipboard: could not take the primary selection");
  }
  // Handing the text to the manager waits for it in a main loop of its own;
  // that runs from the main loop, not inside the caller, which may be in
  // the middle of handling a click.
  if (gdk_display_supports_clipboard_persistence(display)) {
    g_idle_add(
        [](gpointer) {
          if (GdkDisplay* now = gdk_display_get_default()) {
            gtk_clipboard_store(gtk_clipboard_get_for_display(now, GDK_SELECTION_CLIPBOARD));
          }
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  return ok();
}

}  // namespace kivo_assist::status_tray
