/*
 * Builds the page where a host is chosen and turns each choice into a ConnectRequest for the
 * shared callbacks. Saved hosts are read from the file again on every "shown" signal, and their
 * rows are rebuilt. Discovered hosts come through a queue on the main context into a map by host
 * id, which the discovery task shares with the row handlers. Typed text is parsed only when the
 * button or the entry is activated. Handler data is owned by the signal connection and dies with
 * its widget, and the discovery task stops when its list is disposed.
 */
#include "ui/hosts_page.h"

#include <map>
#include <string>
#include <utility>

#include "discovery/discovery.h"
#include "trust/known_hosts.h"
#include "ui/gobject_handles.h"
#include "ui/main_context_queue.h"

namespace kestrolan::desktop::ui {
namespace {

GtkWidget* boxed_list() {
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    return list;
}

GtkWidget* heading(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, "heading");
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    return label;
}

// ---- saved hosts

struct SavedList {
    // Strong references, held as data of the page's "shown" handler and so dropped when that
    // handler is disconnected. Neither widget holds a reference back to the page through this
    // data.
    GObjectPtr<GtkListBox> list;
    GObjectPtr<GtkWidget> heading;
    RequestCallback on_speed_test;
    RequestCallback on_connect;
};

// A request fixed when the row is built. That is enough for saved hosts, because a refresh
// replaces the rows instead of updating them.
struct RowRequest {
    ConnectRequest request;
    RequestCallback callback;
};

void saved_row_activated_cb(AdwActionRow*, gpointer data) {
    const auto* d = static_cast<RowRequest*>(data);
    (*d->callback)(d->request);
}

void speed_test_clicked_cb(GtkButton*, gpointer data) {
    const auto* d = static_cast<RowRequest*>(data);
    (*d->callback)(d->request);
}

void refresh_saved(const SavedList& saved) {
    // Old rows go first, or each showing of the page would add the whole list again. Their
    // handlers go with them, along with the requests those held.
    gtk_list_box_remove_all(saved.list.get());
    const auto hosts = trust::KnownHosts::load();
    const bool any = !hosts.hosts.empty();
    gtk_widget_set_visible(saved.heading.get(), any);
    gtk_widget_set_visible(GTK_WIDGET(saved.list.get()), any);

    for (const auto& host : hosts.hosts) {
        const auto request = request_for_saved(host);
        GtkWidget* row = adw_action_row_new();
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), host.name.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), saved_subtitle(host).c_str());
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);

        GtkWidget* speed = gtk_button_new_from_icon_name("network-transmit-receive-symbolic");
        gtk_widget_set_tooltip_text(speed, "Test network speed");
        gtk_widget_set_valign(speed, GTK_ALIGN_CENTER);
        gtk_widget_add_css_class(speed, "flat");
        // The button and the row each get their own copy of the request, since each handler's data
        // is freed separately.
        connect_with_data(speed, "clicked", G_CALLBACK(speed_test_clicked_cb),
                          std::make_unique<RowRequest>(request, saved.on_speed_test));
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), speed);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("go-next-symbolic"));

        connect_with_data(row, "activated", G_CALLBACK(saved_row_activated_cb),
                          std::make_unique<RowRequest>(request, saved.on_connect));
        gtk_list_box_append(saved.list.get(), row);
    }
}

void hosts_page_shown_cb(AdwNavigationPage*, gpointer data) { refresh_saved(*static_cast<SavedList*>(data)); }

// ---- discovered hosts

struct DiscoveredRow {
    GWeakPtr<AdwActionRow> row;  // the row's own handler holds this map
    discovery::DiscoveredHost host;
};
// By host id. Rows are updated in place and never removed.
using DiscoveredRows = std::map<std::string, DiscoveredRow>;

// Keeps the id and not the host, so activation looks up the latest announcement. If a host is
// announced at one address and later at another under the same id, the existing row connects to
// the second.
struct DiscoveredRowHandler {
    std::string id;
    std::shared_ptr<DiscoveredRows> rows;
    RequestCallback on_connect;
};

void discovered_row_activated_cb(AdwActionRow*, gpointer data) {
    const auto* d = static_cast<DiscoveredRowHandler*>(data);
    const auto found = d->rows->find(d->id);
    if (found == d->rows->end()) return;
    (*d->on_connect)(request_for_discovered(found->second.host));
}

// Owned by the callbacks of its own queue source, so removing the source releases the task
// together with its row map and callback. The list's weak notification holds only a weak pointer
// to it.
struct DiscoveryTask {
    GWeakPtr<GtkListBox> list;  // the task ends once it is gone
    std::shared_ptr<DiscoveredRows> rows;
    RequestCallback on_connect;
    guint source = 0;
    bool ended = false;

    // Dropping the receiver lets the discovery thread end at its next host.
    void end() {
        // The source may already have removed itself when the queue closed, which also sets
        // `ended`; removing the same id again would make GLib complain.
        if (ended) return;
        ended = true;
        g_source_remove(source);
    }

    void on_host(discovery::DiscoveredHost host) {
        // Removing the source does not stop a drain already in progress, so hosts still queued can
        // arrive after end().
        if (ended) return;
        // This strong reference keeps the list alive until the new row has been appended.
        auto alive = list.lock();
        if (!alive) {
            end();
            return;
        }
        const auto subtitle = discovered_subtitle(host);
        // A host announced again updates its row and stored data, so repeated announcements add no
        // duplicates.
        if (auto known = rows->find(host.id); known != rows->end()) {
            if (auto row = known->second.row.lock()) {
                adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row.get()), host.name.c_str());
                adw_action_row_set_subtitle(row.get(), subtitle.c_str());
            }
            known->second.host = std::move(host);
            return;
        }
        GtkWidget* row = adw_action_row_new();
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), host.name.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("go-next-symbolic"));
        connect_with_data(row, "activated", G_CALLBACK(discovered_row_activated_cb),
                          std::make_unique<DiscoveredRowHandler>(host.id, rows, on_connect));
        gtk_list_box_append(alive.get(), row);
        // The key is copied first because the DiscoveredRow argument moves `host` before emplace
        // reads its key; passing host.id directly would store a moved-from string.
        const auto id = host.id;
        rows->emplace(id, DiscoveredRow{GWeakPtr<AdwActionRow>(ADW_ACTION_ROW(row)), std::move(host)});
    }
};

// Runs when the list is disposed and frees the heap-allocated weak pointer made for it. The lock
// fails if discovery has already finished and the task is gone.
void discovered_list_gone(gpointer data, GObject*) {
    auto* task = static_cast<std::weak_ptr<DiscoveryTask>*>(data);
    // Without this the task, and the window state its rows' callback
    // holds, would stay until the next host is announced.
    if (auto alive = task->lock()) alive->end();
    delete task;
}

void start_discovery_task(GtkWidget* list, std::shared_ptr<DiscoveredRows> rows, RequestCallback on_connect) {
    auto task = std::make_shared<DiscoveryTask>();
    task->list = GWeakPtr<GtkListBox>(GTK_LIST_BOX(list));
    task->rows = std::move(rows);
    task->on_connect = std::move(on_connect);
    // Hosts are delivered by the main loop and not from inside this call, so `source` is set
    // before on_host can need it.
    task->source = attach_to_main_context<discovery::DiscoveredHost>(
        discovery::browse(), [task](discovery::DiscoveredHost host) { task->on_host(std::move(host)); },
        [task] { task->ended = true; });
    g_object_weak_ref(G_OBJECT(list), discovered_list_gone, new std::weak_ptr<DiscoveryTask>(task));
}

// ---- manual entry

struct ManualEntry {
    GWeakPtr<AdwEntryRow> entry;  // the button is inside the entry row
    RequestCallback on_connect;
};

// Shared by the button and the entry's own activation. Text that gives no request is ignored
// without a message.
void manual_connect(AdwEntryRow* entry, const RequestCallback& on_connect) {
    // The entry keeps its text either way.
    if (auto request = manual_connect_request(gtk_editable_get_text(GTK_EDITABLE(entry)))) {
        (*on_connect)(std::move(*request));
    }
}

void connect_button_clicked_cb(GtkButton*, gpointer data) {
    const auto* manual = static_cast<ManualEntry*>(data);
    // A strong reference in the button's data would form a cycle, from entry to button to handler
    // and back to the entry, and none of them would be freed.
    if (auto entry = manual->entry.lock()) manual_connect(entry.get(), manual->on_connect);
}

void entry_row_entry_activated_cb(AdwEntryRow* entry, gpointer data) {
    manual_connect(entry, *static_cast<RequestCallback*>(data));
}

// The first star reaches the shared pointer, the second the function it holds.
void preferences_clicked_cb(GtkButton*, gpointer data) { (**static_cast<SettingsCallback*>(data))(); }

}  // namespace

AdwNavigationPage* build_hosts_page(RequestCallback on_connect, RequestCallback on_speed_test,
                                    SettingsCallback on_settings) {
    GtkWidget* discovered = boxed_list();
    GtkWidget* searching = gtk_label_new("Searching the LAN for hosts…");
    gtk_widget_add_css_class(searching, "dim-label");
    gtk_widget_set_margin_top(searching, 24);
    gtk_widget_set_margin_bottom(searching, 24);
    // GTK shows the placeholder while the list has no visible rows. As discovered rows are never
    // removed, it goes away with the first host and does not come back.
    gtk_list_box_set_placeholder(GTK_LIST_BOX(discovered), searching);

    start_discovery_task(discovered, std::make_shared<DiscoveredRows>(), on_connect);

    GtkWidget* entry = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(entry), "host:port");
    GtkWidget* connect = gtk_button_new_with_label("Connect");
    gtk_widget_set_valign(connect, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(connect, "suggested-action");
    adw_entry_row_add_suffix(ADW_ENTRY_ROW(entry), connect);
    connect_with_data(connect, "clicked", G_CALLBACK(connect_button_clicked_cb),
                      std::make_unique<ManualEntry>(GWeakPtr<AdwEntryRow>(ADW_ENTRY_ROW(entry)), on_connect));
    // The signal passes the entry itself, so this handler needs only the callback and no weak
    // handle.
    connect_with_data(entry, "entry-activated", G_CALLBACK(entry_row_entry_activated_cb),
                      std::make_unique<RequestCallback>(on_connect));
    GtkWidget* manual = boxed_list();
    gtk_list_box_append(GTK_LIST_BOX(manual), entry);

    GtkWidget* saved_heading = heading("Saved hosts");
    GtkWidget* saved_list = boxed_list();
    // Both widgets are still floating. ref_object adds a separate reference and leaves the
    // floating one for the box to take over below. The callbacks are moved here, so on_connect
    // must not be used after this point; the discovery and manual handlers took their copies
    // above.
    auto saved = std::make_unique<SavedList>(ref_object(GTK_LIST_BOX(saved_list)), ref_object(saved_heading),
                                             std::move(on_speed_test), std::move(on_connect));
    // Filled once now, so the rows and the heading's visibility are right before the first "shown"
    // signal.
    refresh_saved(*saved);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_top(box, 24);
    gtk_widget_set_margin_bottom(box, 24);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_box_append(GTK_BOX(box), saved_heading);
    gtk_box_append(GTK_BOX(box), saved_list);
    gtk_box_append(GTK_BOX(box), heading("Hosts on this network"));
    gtk_box_append(GTK_BOX(box), discovered);
    gtk_box_append(GTK_BOX(box), heading("Manual connection"));
    gtk_box_append(GTK_BOX(box), manual);

    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 560);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    // Only vertical scrolling is allowed; the content has to fit the window's width, with the
    // clamp limiting how wide it grows.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* preferences = gtk_button_new_from_icon_name("preferences-system-symbolic");
    gtk_widget_set_tooltip_text(preferences, "Preferences");
    connect_with_data(preferences, "clicked", G_CALLBACK(preferences_clicked_cb),
                      std::make_unique<SettingsCallback>(std::move(on_settings)));
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), preferences);

    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), scrolled);

    AdwNavigationPage* page = adw_navigation_page_new_with_tag(toolbar, "Kestrolan", kTag);
    // The page takes over the saved-list data here, so refreshes can go on for as long as the page
    // keeps this handler.
    connect_with_data(page, "shown", G_CALLBACK(hosts_page_shown_cb), std::move(saved));
    return page;
}

}  // namespace kestrolan::desktop::ui
