// Whether the icons a window asks for by name are really drawn, for the
// in-process window tests.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <string>

#include "ui/gobject_handles.h"
#include "widget_search.h"

namespace kestrolan::desktop::ui_test {

// Every icon name shown by an image under `root`, each with whether the
// display's icon theme yields a picture for exactly that name. A name the
// theme cannot draw resolves to GTK's "image-missing" picture instead; so
// does a name the theme lists in its index but whose file no image loader
// on the system can read (its SVGs without an SVG loader).
inline std::map<std::string, bool> icon_names_drawn(GtkWidget* root) {
    std::map<std::string, bool> drawn;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(root));
    const auto images = find_all(root, [](GtkWidget* w) {
        return GTK_IS_IMAGE(w) && gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_ICON_NAME;
    });
    for (GtkWidget* image : images) {
        const std::string name = gtk_image_get_icon_name(GTK_IMAGE(image));
        const ui::GObjectPtr<GtkIconPaintable> icon(
            gtk_icon_theme_lookup_icon(theme, name.c_str(), nullptr, 16, gtk_widget_get_scale_factor(image),
                                       gtk_widget_get_direction(image), GtkIconLookupFlags{}));
        const char* found = gtk_icon_paintable_get_icon_name(icon.get());
        drawn[name] = found != nullptr && name == found;
    }
    return drawn;
}

}  // namespace kestrolan::desktop::ui_test
