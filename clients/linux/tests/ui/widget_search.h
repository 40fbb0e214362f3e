// Finding widgets in a window's tree, for the in-process window tests.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrolan::desktop::ui_test {

// Every widget under `root` (itself included) for which `match` holds, in
// tree order.
inline std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    std::vector<GtkWidget*> found;
    const std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
        if (match(widget)) found.push_back(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
            visit(child);
        }
    };
    visit(root);
    return found;
}

// The first of them, or null.
inline GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    const auto found = find_all(root, match);
    return found.empty() ? nullptr : found.front();
}

// The first label under `root` showing exactly `text`, or null.
inline GtkWidget* find_label(GtkWidget* root, const std::string& text) {
    return find_widget(root, [&](GtkWidget* w) { return GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w)); });
}

// The texts of every label under `root`, in tree order.
inline std::vector<std::string> label_texts(GtkWidget* root) {
    std::vector<std::string> texts;
    for (GtkWidget* w : find_all(root, [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    }
    return texts;
}

}  // namespace kestrolan::desktop::ui_test
