// The tray's user interface in GTK 3: the notification icon (a GtkStatusIcon, docked through
// XEmbed and re-docked by GTK when a new tray host appears), its popup menu, the one-second
// tick, the commands and the connection-token window, and the feeding of the status window
// (drawn in status_window.cpp). The decisions are the model's; this file draws them and
// performs the chosen action.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "desktop/autostart.hpp"
#include "desktop/gtk/status_window.hpp"
#include "desktop/gtk/toolkit.hpp"
#include "desktop/model_commands.hpp"
#include "desktop/model_status.hpp"
#include "desktop/status_model.hpp"
#include "desktop/tray.hpp"
#include "host/command_line.hpp"
#include "host/data_directory.hpp"

namespace pellucor::desktop::gtk {
namespace {

constexpr guint kTickMilliseconds = 1000;
constexpr int kIconSize = 32;
constexpr const char* kOpener = "xdg-open";
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
constexpr const char* kSecretValue = "secret";
constexpr guint kSecretInfo = 1;

// The tray's colours and fonts (DejaVu in place of the Windows faces).
constexpr const char* kStyle = R"css(
#pellucor-token { background-color: rgb(23,25,27); }
#pellucor-token label { color: rgb(223,185,115); font-family: "DejaVu Sans"; }
#pellucor-backup-folder { color: rgb(230,233,238); background-color: rgb(11,15,20);
  background-image: none; border: 1px solid rgb(35,45,59); border-radius: 0;
  font-family: "DejaVu Sans"; font-size: 14px; min-height: 0; padding: 2px 6px; }
#pellucor-token entry { color: rgb(223,185,115); background-color: rgb(13,16,20);
  background-image: none; font-family: "DejaVu Sans Mono"; }
#pellucor-token button { color: rgb(223,185,115); background-color: rgb(13,16,20);
  background-image: none; border: 1px solid rgb(223,185,115); border-radius: 0; }
#pellucor-token button:active { color: rgb(13,16,20); background-color: rgb(223,185,115); }
#pellucor-token button:disabled { color: rgb(128,128,128); }
#pellucor-menu { background-color: rgb(23,25,27); }
#pellucor-menu menuitem { background-color: rgb(13,16,20); color: rgb(223,185,115);
  min-height: 34px; min-width: 280px; padding-left: 16px; font-family: "DejaVu Sans"; }
#pellucor-menu menuitem:hover { background-color: rgb(223,185,115); }
#pellucor-menu menuitem:hover label { color: rgb(13,16,20); }
#pellucor-menu menuitem:disabled label { color: rgb(128,128,128); }
)css";

struct MessageBox {
  GtkWidget* dialog = nullptr;
  std::function<void()> closed;
};

struct TrayState {
  // Tells this tray from a later one of the same process.
  std::uint64_t serial = 0;
  TrayStart start;
  CommandContext context;
  std::shared_ptr<StartReport> report;
  GtkStatusIcon* icon = nullptr;
  guint tick = 0;
  guint embed_wait = 0;
  bool reported = false;
  std::string tooltip_cache;
  GtkWidget* menu = nullptr;
  // Token window.
  TokenWindowModel token;
  GtkWidget* token_window = nullptr;
  GtkWidget* token_entry = nullptr;
  GtkWidget* reveal_button = nullptr;
  // Status window feeding (the window itself lives in status_window.cpp): the update state
  // seen last, and the tray's message (its text, or a refused update command's).
  std::optional<UpdateView> update_seen;
  std::string message;
};

// All three live on the toolkit thread only.
TrayState* g_tray = nullptr;
std::uint64_t g_trays_made = 0;
std::vector<MessageBox*> g_boxes;
bool g_style_installed = false;

void install_style() {
  if (g_style_installed) return;
  g_style_installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The icon's picture: an amber disc with a dark centre.
GdkPixbuf* make_icon_picture() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 223 / 255.0, 185 / 255.0, 115 / 255.0);
  cairo_arc(cr, kIconSize / 2.0, kIconSize / 2.0, kIconSize / 2.0 - 1, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 23 / 255.0, 25 / 255.0, 27 / 255.0);
  cairo_arc(cr, kIconSize / 2.0, kIconSize / 2.0, kIconSize / 4.0, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* picture = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconSize, kIconSize);
  cairo_surface_destroy(surface);
  return picture;
}

void handle_command(int id);
void show_status_window(const StatusRecord& record, bool show);
void show_failure(std::string_view text);
void refresh_status_window(bool show);

// ---- Message boxes ----

void finish_box(MessageBox* box) {
  std::erase(g_boxes, box);
  auto closed = std::move(box->closed);
  delete box;
  if (closed) closed();
}

void on_box_response(GtkDialog* dialog, gint, gpointer data) {
  auto* box = static_cast<MessageBox*>(data);
  box->dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  finish_box(box);
}

// ---- Icon ----

void report_start(std::expected<void, std::string> outcome);

void update_notify_icon(bool force) {
  if (g_tray == nullptr || g_tray->icon == nullptr) return;
  const auto word = tray_status_text(g_tray->start.services->status_snapshot());
  if (!force && word == g_tray->tooltip_cache) return;
  g_tray->tooltip_cache = word;
  const auto tooltip = tray_tooltip_text(word);
  gtk_status_icon_set_tooltip_text(g_tray->icon, tooltip.c_str());
  // The title is the icon's accessible name; it carries the same words, never the token.
  gtk_status_icon_set_title(g_tray->icon, tooltip.c_str());
}

void on_embedded_changed(GObject*, GParamSpec*, gpointer) {
  if (g_tray == nullptr || g_tray->icon == nullptr) return;
  if (!gtk_status_icon_is_embedded(g_tray->icon)) return;
  // A new tray host took the icon: give it the current words again.
  update_notify_icon(true);
  if (!g_tray->reported) report_start({});
}

gboolean on_embed_wait_over(gpointer) {
  if (g_tray == nullptr) return G_SOURCE_REMOVE;
  g_tray->embed_wait = 0;
  if (!g_tray->reported) report_start(std::unexpected(std::string(kTrayUnavailable)));
  return G_SOURCE_REMOVE;
}

// A new update state replaces the tray's message; the install button follows `can_install`.
void refresh_update_controls() {
  const auto update = g_tray->start.services->update_status();
  if (!g_tray->update_seen || update.state != g_tray->update_seen->state ||
      update.message != g_tray->update_seen->message) {
    g_tray->update_seen = update;
    g_tray->message = update.message;
    if (status_window_exists()) refresh_status_window(false);
  }
  set_update_install_enabled(update.can_install);
}

gboolean on_tick(gpointer) {
  if (g_tray == nullptr) return G_SOURCE_REMOVE;
  update_notify_icon(false);
  refresh_update_controls();
  refresh_status_window(false);
  return G_SOURCE_CONTINUE;
}

// ---- Menu ----

void on_menu_item(GtkMenuItem*, gpointer data) { handle_command(GPOINTER_TO_INT(data)); }

void on_menu_gone(GtkMenuShell* shell, gpointer) {
  if (g_tray != nullptr && g_tray->menu == GTK_WIDGET(shell)) g_tray->menu = nullptr;
  // Destroyed after the chosen item's activation has run.
  g_idle_add(
      [](gpointer widget) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(widget));
        return G_SOURCE_REMOVE;
      },
      shell);
}

void show_tray_menu(guint button, guint32 time) {
  if (g_tray == nullptr) return;
  if (g_tray->menu != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(g_tray->menu));
  const auto update = g_tray->start.services->update_status();
  GtkWidget* menu = gtk_menu_new();
  gtk_widget_set_name(menu, "pellucor-menu");
  for (const auto& entry : tray_menu_entries(update.can_check, update.can_install)) {
    GtkWidget* item = nullptr;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item),
                       GINT_TO_POINTER(static_cast<int>(entry.id)));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_gone), nullptr);
  g_tray->menu = menu;
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, g_tray->icon,
                 button, time);
}

void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer) {
  show_tray_menu(button, time);
}

void on_activate(GtkStatusIcon*, gpointer) {
  handle_command(static_cast<int>(CommandId::show_status));
}

// ---- Clipboard and opener ----

void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  if (info == kSecretInfo) {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kSecretValue),
                           static_cast<gint>(std::string_view(kSecretValue).size()));
    return;
  }
  gtk_selection_data_set_text(selection, text->c_str(), static_cast<gint>(text->size()));
}

void clipboard_clear(GtkClipboard*, gpointer data) {
  auto* text = static_cast<std::string*>(data);
  // The copied text may be the credential: wipe it before the memory goes.
  std::fill(text->begin(), text->end(), '\0');
  delete text;
}

// The clipboard's text targets, plus the hint that keeps clipboard managers from storing a
// secret.
bool copy_to_clipboard(const std::string& text, bool secret) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  if (secret) {
    gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordManagerHint), 0, kSecretInfo);
  }
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* owned = new std::string(text);
  const gboolean set =
      gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                                  static_cast<guint>(count), clipboard_get, clipboard_clear, owned);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!set) clipboard_clear(nullptr, owned);
  return set == TRUE;
}

// The opener's exit, on the toolkit thread. It exits with a failure when the desktop has no
// program for the target (xdg-open: 3) or that program failed; a tray that has gone meanwhile,
// or been made anew, hears nothing of it.
void on_opener_exit(GPid pid, gint wait_status, gpointer data) {
  g_spawn_close_pid(pid);
  const auto serial = *static_cast<const std::uint64_t*>(data);
  if (g_tray == nullptr || g_tray->serial != serial) return;
  if (g_spawn_check_wait_status(wait_status, nullptr) == FALSE) show_failure(kOpenFailed);
}

// Started with argv, its output discarded and no descriptor of the service inherited; its exit
// is watched by the toolkit's loop, which reaps it, so the tray never waits for it.
bool open_with_desktop(const std::string& target) {
  gchar* argv[] = {const_cast<gchar*>(kOpener), const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  const gboolean spawned = g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error);
  if (error != nullptr) g_error_free(error);
  if (spawned == FALSE) return false;
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, on_opener_exit, new std::uint64_t(g_tray->serial),
                         [](gpointer data) { delete static_cast<std::uint64_t*>(data); });
  return true;
}

// A target that cannot be opened says so at once; an opener that fails says so when it exits.
void open_target(const CommandPlan& plan) {
  const bool allowed = plan.action == Action::open_browser
                           ? may_open_address(plan.target)
                           : may_open_folder(std::filesystem::path(plan.target));
  if (!allowed || !open_with_desktop(plan.target)) show_failure(kOpenFailed);
}

// ---- Token window ----

void apply_token_field() {
  if (g_tray == nullptr || g_tray->token_entry == nullptr) return;
  const auto view = g_tray->token.field(g_tray->start.owner_credential);
  gtk_entry_set_visibility(GTK_ENTRY(g_tray->token_entry), view.masked ? FALSE : TRUE);
  gtk_entry_set_text(GTK_ENTRY(g_tray->token_entry), view.text.c_str());
  gtk_button_set_label(GTK_BUTTON(g_tray->reveal_button), std::string(view.button_label).c_str());
}

void on_token_window_destroyed(GtkWidget* widget, gpointer) {
  if (g_tray == nullptr || g_tray->token_window != widget) return;
  g_tray->token.close();
  g_tray->token_window = nullptr;
  g_tray->token_entry = nullptr;
  g_tray->reveal_button = nullptr;
}

// Every road out of the token window comes here: the field is wiped before the window goes.
void close_token_window() {
  if (g_tray == nullptr || g_tray->token_window == nullptr) return;
  GtkWidget* window = g_tray->token_window;
  gtk_entry_set_text(GTK_ENTRY(g_tray->token_entry), "");
  g_tray->token.close();
  gtk_widget_destroy(window);
}

gboolean on_token_delete(GtkWidget*, GdkEvent*, gpointer) {
  close_token_window();
  return TRUE;
}

gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  handle_command(GPOINTER_TO_INT(data));
  return TRUE;
}

void on_button(GtkButton*, gpointer data) { handle_command(GPOINTER_TO_INT(data)); }

// The token window's frame, on the outermost pixels of its client area. Drawn by the layer
// that covers the whole window, over the window's ground and before the controls, none of
// which reaches the edge.
gboolean on_token_frame_draw(GtkWidget* layer, cairo_t* cr, gpointer) {
  const double width = gtk_widget_get_allocated_width(layer);
  const double height = gtk_widget_get_allocated_height(layer);
  const double half = kTokenFrameWidth / 2.0;
  cairo_save(cr);
  cairo_set_source_rgb(cr, palette::kTrayAccent.r / 255.0, palette::kTrayAccent.g / 255.0,
                       palette::kTrayAccent.b / 255.0);
  cairo_set_line_width(cr, kTokenFrameWidth);
  cairo_rectangle(cr, half, half, width - kTokenFrameWidth, height - kTokenFrameWidth);
  cairo_stroke(cr);
  cairo_restore(cr);
  return FALSE;  // the controls are drawn next
}

void place_label(GtkWidget* fixed, std::string_view text, int x, int y, int width, int height) {
  GtkWidget* label = gtk_label_new(std::string(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_widget_set_size_request(label, width, height);
  gtk_fixed_put(GTK_FIXED(fixed), label, x, y);
}

GtkWidget* place_button(GtkWidget* fixed, std::string_view text, CommandId id, int x, int y,
                        int width, int height) {
  GtkWidget* button = gtk_button_new_with_label(std::string(text).c_str());
  gtk_widget_set_size_request(button, width, height);
  g_signal_connect(button, "clicked", G_CALLBACK(on_button), GINT_TO_POINTER(static_cast<int>(id)));
  gtk_fixed_put(GTK_FIXED(fixed), button, x, y);
  return button;
}

void open_token_window() {
  if (!g_tray->token.open()) {
    gtk_window_present(GTK_WINDOW(g_tray->token_window));
    return;
  }
  install_style();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    g_tray->token.close();
    show_failure(kTokenWindowFailed);
    return;
  }
  gtk_widget_set_name(window, "pellucor-token");
  gtk_window_set_title(GTK_WINDOW(window), std::string(kTokenWindowTitle).c_str());
  gtk_window_set_wmclass(GTK_WINDOW(window), kApplicationName, kApplicationName);
  gtk_window_set_default_size(GTK_WINDOW(window), kTokenWindowWidth, kTokenWindowHeight);
  gtk_widget_set_size_request(window, kTokenWindowWidth, kTokenWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  g_signal_connect(fixed, "draw", G_CALLBACK(on_token_frame_draw), nullptr);
  place_label(fixed, kTokenAdvice, 20, 18, 590, 24);
  place_label(fixed, kTokenWarning, 20, 46, 590, 24);
  place_label(fixed, kTokenCaption, 20, 74, 590, 22);
  GtkWidget* entry = gtk_entry_new();
  gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
  gtk_entry_set_invisible_char(GTK_ENTRY(entry), kMaskCharacter);
  gtk_widget_set_size_request(entry, 590, 30);
  gtk_fixed_put(GTK_FIXED(fixed), entry, 20, 100);
  GtkWidget* reveal = place_button(fixed, kRevealLabel, CommandId::toggle_reveal, 20, 138, 110, 34);
  place_button(fixed, kCopyTokenLabel, CommandId::copy_token, 144, 138, 120, 34);
  place_button(fixed, kCloseLabel, CommandId::close_token, 500, 138, 110, 34);
  g_tray->token_window = window;
  g_tray->token_entry = entry;
  g_tray->reveal_button = reveal;
  apply_token_field();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_token_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_token_window_destroyed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key),
                   GINT_TO_POINTER(static_cast<int>(CommandId::close_token)));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(reveal);
  gtk_window_present(GTK_WINDOW(window));
}

// ---- Status window ----

void refresh_startup_checkbox() {
  const auto exists = read_startup_shortcut();
  set_startup_check(exists ? std::optional<bool>(*exists) : std::nullopt);
}

void show_status_window(const StatusRecord& record, bool show) {
  if (g_tray == nullptr) return;
  if (!status_window_exists()) {
    install_style();
    if (!ensure_status_window(
            {[](int id) { handle_command(id); }, g_tray->start.status_view_observer})) {
      return;
    }
    refresh_startup_checkbox();
    set_update_install_enabled(g_tray->start.services->update_status().can_install);
  }
  if (!status_window_shows(record)) {
    refresh_startup_checkbox();
    (void)render_status(record);
  }
  if (show) present_status_window();
}

// A command's failure, in place of the summary until the next refresh.
void show_failure(std::string_view text) {
  show_status_window(one_off_status(std::string(text), g_tray->start.version), true);
}

// A refresh that does not show the window leaves a record that the window has not drawn yet for
// the next tick: the toolkit draws after its timers, so on a busy machine a one-off failure would
// otherwise give way to the summary before it was ever on the screen.
void refresh_status_window(bool show) {
  if (g_tray == nullptr) return;
  if (!show && (!status_window_visible() || !status_window_drawn())) return;
  auto& services = *g_tray->start.services;
  const auto counts = services.status_counts();
  if (counts.backup_folder) {
    offer_backup_folder(counts.backup_folder->string());
  }
  StatusRecord record;
  record.headline = tray_status_text(services.status_snapshot());
  record.service = ServiceFigures{
      .address = g_tray->start.listening_address,
      .clients = counts.clients,
      .sessions = counts.sessions,
      .engines = count_configured_engines(g_tray->start.configuration_path,
                                          g_tray->start.engines_at_start),
      .data_folder = g_tray->start.data_directory.string(),
      .import_lines = counts.import_lines,
      .indexing_wait = counts.indexing_wait,
  };
  record.update = choose_update_note(g_tray->message, g_tray->start.data_directory);
  record.version = g_tray->start.version;
  show_status_window(record, show);
}

// ---- Commands ----

void run_update_command(bool install) {
  auto& services = *g_tray->start.services;
  auto started = install ? services.start_update_install() : services.start_update_check();
  if (!started) g_tray->message = started.error();
  refresh_status_window(true);
}

void toggle_startup_entry() {
  auto exists = read_startup_shortcut();
  std::expected<void, std::string> result;
  if (exists) {
    result = set_startup_shortcut(!*exists, g_tray->start.data_directory,
                                  g_tray->start.configuration_path);
  } else {
    result = std::unexpected(exists.error());
  }
  if (!result) open_message_box(result.error(), {});
  refresh_startup_checkbox();
}

void handle_command(int id) {
  if (g_tray == nullptr) return;
  const auto plan = plan_command(id, g_tray->context);
  switch (plan.action) {
    case Action::none:
      return;
    case Action::refresh_status:
      refresh_status_window(true);
      return;
    case Action::open_browser:
    case Action::open_folder:
      open_target(plan);
      return;
    case Action::copy_token:
      if (!copy_to_clipboard(g_tray->start.owner_credential, true)) {
        show_failure(kCopyTokenFailed);
      }
      return;
    case Action::open_token_window:
      open_token_window();
      return;
    case Action::request_shutdown:
      g_tray->start.services->request_shutdown();
      return;
    case Action::toggle_token_reveal:
      g_tray->token.toggle_reveal();
      apply_token_field();
      return;
    case Action::close_token_window:
      close_token_window();
      return;
    case Action::close_status_window:
      destroy_status_window();
      return;
    case Action::start_update_check:
      run_update_command(false);
      return;
    case Action::start_update_install:
      run_update_command(true);
      return;
    case Action::copy_address:
      if (!copy_to_clipboard(copied_address_text(g_tray->start.listening_address), false)) {
        show_failure(kCopyAddressFailed);
      }
      return;
    case Action::toggle_startup_entry:
      toggle_startup_entry();
      return;
    case Action::save_backup_folder: {
      auto saved = g_tray->start.services->save_backup_folder(gtk::backup_folder_text());
      if (!saved) {
        open_message_box(saved.error(), {});
        return;
      }
      gtk::set_backup_folder_text(*saved);
      open_message_box(std::string(kBackupFolderSaved), {});
      return;
    }
  }
}

void report_start(std::expected<void, std::string> outcome) {
  g_tray->reported = true;
  if (g_tray->embed_wait != 0) {
    g_source_remove(g_tray->embed_wait);
    g_tray->embed_wait = 0;
  }
  const bool failed = !outcome.has_value();
  const bool delivered = g_tray->report->deliver(std::move(outcome));
  if (failed || !delivered) {
    // A failed or given-up start leaves nothing behind.
    destroy_tray();
    return;
  }
  g_tray->tick = g_timeout_add(kTickMilliseconds, on_tick, nullptr);
  if (g_tray->start.windowed_build) handle_command(static_cast<int>(CommandId::show_status));
}

}  // namespace

void create_tray(TrayStart start, std::shared_ptr<StartReport> report,
                 std::chrono::steady_clock::time_point deadline) {
  if (g_tray != nullptr || report->is_abandoned()) {
    (void)report->deliver(std::unexpected(std::string(kTrayInitializationFailed)));
    return;
  }
  g_tray = new TrayState{};
  g_tray->serial = ++g_trays_made;
  g_tray->start = std::move(start);
  g_tray->report = std::move(report);
  g_tray->context.allowed_origins = g_tray->start.allowed_origins;
  g_tray->context.data_directory = g_tray->start.data_directory;
  g_tray->context.archive = g_tray->start.archive;
  if (const char* engines = std::getenv(std::string(host::kEngineDirectoryVariable).c_str())) {
    g_tray->context.engine_directory_variable = std::string(engines);
  }
  GdkPixbuf* picture = make_icon_picture();
  g_tray->icon = picture != nullptr ? gtk_status_icon_new_from_pixbuf(picture) : nullptr;
  if (picture != nullptr) g_object_unref(picture);
  if (g_tray->icon == nullptr) {
    report_start(std::unexpected(std::string(kCreateFailed)));
    return;
  }
  update_notify_icon(true);
  g_signal_connect(g_tray->icon, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(g_tray->icon, "popup-menu", G_CALLBACK(on_popup_menu), nullptr);
  g_signal_connect(g_tray->icon, "notify::embedded", G_CALLBACK(on_embedded_changed), nullptr);
  gtk_status_icon_set_visible(g_tray->icon, TRUE);
  if (gtk_status_icon_is_embedded(g_tray->icon)) {
    report_start({});
    return;
  }
  // GtkStatusIcon watches for a tray host by itself and docks into one that appears; the
  // embedding then reports the start (on_embedded_changed).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  g_tray->embed_wait = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)),
                                     on_embed_wait_over, nullptr);
}

void destroy_tray() {
  close_message_boxes();
  if (g_tray == nullptr) return;
  TrayState* tray = g_tray;
  if (tray->menu != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(tray->menu));
  close_token_window();
  destroy_status_window();
  if (tray->tick != 0) g_source_remove(tray->tick);
  if (tray->embed_wait != 0) g_source_remove(tray->embed_wait);
  if (tray->icon != nullptr) {
    g_signal_handlers_disconnect_by_data(tray->icon, nullptr);
    gtk_status_icon_set_visible(tray->icon, FALSE);
    g_object_unref(tray->icon);
  }
  g_tray = nullptr;
  delete tray;
}

void open_message_box(const std::string& text, std::function<void()> closed) {
  install_style();
  auto* box = new MessageBox{};
  box->closed = std::move(closed);
  box->dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                       "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box->dialog), std::string(host::kProductName).c_str());
  gtk_window_set_wmclass(GTK_WINDOW(box->dialog), kApplicationName, kApplicationName);
  g_signal_connect(box->dialog, "response", G_CALLBACK(on_box_response), box);
  g_boxes.push_back(box);
  gtk_widget_show_all(box->dialog);
  gtk_window_present(GTK_WINDOW(box->dialog));
}

void display_lost() {
  if (g_tray != nullptr) {
    g_tray->start.services->request_shutdown();
    // A start still waiting for a tray host hears now that there is none.
    if (!g_tray->reported) {
      g_tray->reported = true;
      (void)g_tray->report->deliver(std::unexpected(std::string(kTrayUnavailable)));
    }
  }
}

void close_message_boxes() {
  // Answering a box removes it from the list.
  while (!g_boxes.empty()) {
    MessageBox* box = g_boxes.back();
    gtk_dialog_response(GTK_DIALOG(box->dialog), GTK_RESPONSE_NONE);
  }
}

}  // namespace pellucor::desktop::gtk
