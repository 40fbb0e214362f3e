// Drives the X display of an xvfb test run as a person would: pointer
// clicks and typing through xdotool (XTEST), and screen grabs through
// ffmpeg's x11grab. Every call reports a failure of the tool as an error
// text instead of going on blind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestrolan::testing {

// An X window id as xdotool takes it.
using XWindow = unsigned long;

// Moves the pointer to (x, y) relative to `window`'s origin and clicks the
// primary button there.
std::expected<void, std::string> click_in_window(XWindow window, int x, int y);
// Types `text` into whatever has the keyboard focus.
std::expected<void, std::string> type_text(const std::string& text);
// Presses and releases keys by keysym name ("Return", "Escape", "ctrl+a").
std::expected<void, std::string> press_keys(const std::string& keys);
// Gives `window` the input focus, and waits until it has it.
std::expected<void, std::string> focus_window(XWindow window);
// The first visible window whose title matches `pattern` (a regular
// expression), waiting until there is one.
std::expected<XWindow, std::string> wait_for_window_named(const std::string& pattern);
// Every visible window whose title matches `pattern`, as the screen is now.
std::expected<std::vector<XWindow>, std::string> windows_named(const std::string& pattern);

struct WindowGeometry {
    int x = 0, y = 0;  // on the screen
    int width = 0, height = 0;
};
std::expected<WindowGeometry, std::string> window_geometry(XWindow window);
// The whole screen: what a fullscreen window covers.
std::expected<WindowGeometry, std::string> screen_geometry();

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // rows of RGB triples, top first
};

// A rectangle of the screen as it is now.
std::expected<RgbImage, std::string> grab_screen(int x, int y, int width, int height);

// The whole screen as a PNG file, for looking at what a failing test saw.
std::expected<void, std::string> save_screen_png(const std::string& path);

}  // namespace kestrolan::testing
