/*
 * Works an X11 desktop from a test by running xdotool for input and window queries and ffmpeg for
 * screen grabs. Most calls go through run_tool, which turns a non-zero exit into an error text and
 * otherwise hands back the tool's output for parsing. windows_named runs the process itself,
 * because there one failing status is a valid answer. The grabs read DISPLAY from the environment
 * and fail early without it.
 */
#include "testing/x11_driver.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "testing/subprocess.h"

namespace kestrolan::testing {
namespace {

constexpr const char* kXdotool = "/usr/bin/xdotool";

// A tool that waits for something (a window to appear, the focus to move)
// waits as long as the hang guard lets it.
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv) {
    const auto result = run_process(argv);
    if (result.exit_code != 0) {
        std::string command;
        // Joined with spaces for the error message only; the tool was given the separate
        // arguments.
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        return std::unexpected(command + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
    }
    return result.out;
}

// Takes its arguments by value so it can put the program in front. The output is dropped, so this
// suits commands that only act.
std::expected<void, std::string> run_xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), kXdotool);
    auto out = run_tool(args);
    if (!out) return std::unexpected(out.error());
    return {};
}

// One window id as xdotool prints it, at the start of `text`.
std::expected<XWindow, std::string> window_id(const std::string& text) {
    // strtoul stops at the first non-digit, so of several lines only the first id is read. An end
    // that has not moved means there was no number at all.
    char* end = nullptr;
    const auto id = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::unexpected("xdotool search gave no window id: " + text);
    return id;
}

}  // namespace

// Both moves and the click are chained in one xdotool run, which carries them out in order. The
// coordinates are relative to the window's top left corner.
std::expected<void, std::string> click_in_window(XWindow window, int x, int y) {
    // The pointer arrives from outside the target, as a hand's would, so
    // the toolkit sees it enter before the press.
    return run_xdotool({"mousemove", "--window", std::to_string(window), "0", "0", "mousemove", "--window",
                        std::to_string(window), std::to_string(x), std::to_string(y), "click", "1"});
}

// The "--" ends option parsing, so text that begins with a dash is typed and not taken as an
// option. The delay is 20 ms between keystrokes.
std::expected<void, std::string> type_text(const std::string& text) {
    return run_xdotool({"type", "--delay", "20", "--", text});
}

std::expected<void, std::string> press_keys(const std::string& keys) { return run_xdotool({"key", "--", keys}); }

// With --sync xdotool returns only once the focus has changed, so keys sent next do not go to the
// previous window.
std::expected<void, std::string> focus_window(XWindow window) {
    return run_xdotool({"windowfocus", "--sync", std::to_string(window)});
}

// Blocks until a visible window matches. The pattern is a regular expression, and if several
// windows match, the first id printed is returned.
std::expected<XWindow, std::string> wait_for_window_named(const std::string& pattern) {
    auto out = run_tool({kXdotool, "search", "--sync", "--onlyvisible", "--name", pattern});
    if (!out) return std::unexpected(out.error());
    return window_id(*out);
}

// Without --sync this reports what is there now, so an empty list is a normal result and not an
// error.
std::expected<std::vector<XWindow>, std::string> windows_named(const std::string& pattern) {
    const auto result = run_process({kXdotool, "search", "--onlyvisible", "--name", pattern});
    // xdotool tells "none" by its exit status alone.
    if (result.exit_code == 1 && result.out.empty()) return std::vector<XWindow>{};
    if (result.exit_code != 0) return std::unexpected("xdotool search failed: " + result.err);
    std::vector<XWindow> windows;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // One line without an id fails the whole call, so a partial list is never returned.
        const auto id = window_id(line);
        if (!id) return std::unexpected(id.error());
        windows.push_back(*id);
    }
    return windows;
}

std::expected<WindowGeometry, std::string> window_geometry(XWindow window) {
    auto out = run_tool({kXdotool, "getwindowgeometry", "--shell", std::to_string(window)});
    if (!out) return std::unexpected(out.error());
    // Lines of NAME=VALUE: WINDOW, X, Y, WIDTH, HEIGHT, SCREEN.
    WindowGeometry geometry;
    // Counts the four wanted fields, so a missing one is noticed instead of passing as its default
    // value.
    int found = 0;
    for (std::size_t start = 0; start < out->size();) {
        // A last line without a newline makes find return npos, which min cuts back to the end of
        // the text.
        const auto end = std::min(out->find('\n', start), out->size());
        const std::string line = out->substr(start, end - start);
        start = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        // For "WIDTH=640" eq is 5, so reading starts at the 6.
        const int value = std::atoi(line.c_str() + eq + 1);
        if (name == "X") geometry.x = value, ++found;
        if (name == "Y") geometry.y = value, ++found;
        if (name == "WIDTH") geometry.width = value, ++found;
        if (name == "HEIGHT") geometry.height = value, ++found;
    }
    if (found != 4) return std::unexpected("unexpected xdotool geometry: " + *out);
    return geometry;
}

std::expected<WindowGeometry, std::string> screen_geometry() {
    auto out = run_tool({kXdotool, "getdisplaygeometry"});
    if (!out) return std::unexpected(out.error());
    // "WIDTH HEIGHT".
    WindowGeometry geometry;
    char* end = nullptr;
    // Leaves end just after the width; the second strtol skips the space and reads the height. A
    // missing number reads as 0, which the check below refuses.
    geometry.width = static_cast<int>(std::strtol(out->c_str(), &end, 10));
    geometry.height = static_cast<int>(std::strtol(end, nullptr, 10));
    if (geometry.width <= 0 || geometry.height <= 0)
        return std::unexpected("unexpected xdotool display geometry: " + *out);
    return geometry;
}

std::expected<RgbImage, std::string> grab_screen(int x, int y, int width, int height) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return std::unexpected(std::string("DISPLAY is not set"));
    // Builds the grab origin in ffmpeg's form: display ":0" at 100, 50 becomes ":0+100,50".
    const std::string input = std::string(display) + "+" + std::to_string(x) + "," + std::to_string(y);
    // Asks for one frame as headerless rgb24 on stdout, without the mouse pointer, so the output
    // is nothing but pixels.
    auto out = run_tool({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                         std::to_string(width) + "x" + std::to_string(height), "-i", input, "-frames:v", "1", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!out) return std::unexpected(out.error());
    // Three bytes per pixel: 640x360 needs 691200. Widening before the multiplication keeps large
    // sizes from overflowing int.
    const auto expected_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (out->size() != expected_size) {
        return std::unexpected("x11grab gave " + std::to_string(out->size()) + " bytes, not " +
                               std::to_string(expected_size));
    }
    return RgbImage{width, height, std::vector<std::uint8_t>(out->begin(), out->end())};
}

// ffmpeg writes the file itself, so its output is not used. -y replaces an existing file, where
// ffmpeg would otherwise ask or refuse.
std::expected<void, std::string> save_screen_png(const std::string& path) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return std::unexpected(std::string("DISPLAY is not set"));
    auto out = run_tool(
        {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", display, "-frames:v", "1", path});
    if (!out) return std::unexpected(out.error());
    return {};
}

}  // namespace kestrolan::testing
