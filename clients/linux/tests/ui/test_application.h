// A program of its own for each window test. The program's end, which a
// test runs as it closes, stops the gamepad service the program's windows
// share; the next test's windows need a program with a service of its own.
#pragma once

#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ui/gobject_handles.h"

namespace kestrolan::desktop::ui_test {

// A registered application whose id no other in the process bears: a
// registered application keeps its id on the session bus for the rest of
// the process, whether the test still holds it or not. Null, with the
// test failed, when it cannot register.
inline ui::GObjectPtr<AdwApplication> register_test_application(std::string_view name) {
    static int made = 0;
    const std::string id = "io.github.kestrolan." + std::string(name) + "N" + std::to_string(++made);
    ui::GObjectPtr<AdwApplication> application(adw_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE));
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
        ADD_FAILURE() << "cannot register " << id << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return nullptr;
    }
    return application;
}

}  // namespace kestrolan::desktop::ui_test
