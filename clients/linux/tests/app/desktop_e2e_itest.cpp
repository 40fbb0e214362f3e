// The desktop program end to end, as a user runs it on an X display with a
// sound server: the debug kestrolan pairs with kestrolan-testhost from the
// command line, then connects with its window. What the screen shows is
// grabbed and compared with the host's test pattern; keys, clicks and the
// wheel go in through xdotool and are read back as the host prints them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_messages.h"
#include "testing/child_process.h"
#include "testing/hevc_encoder.h"
#include "testing/subprocess.h"
#include "testing/thread_state.h"
#include "testing/wait_until.h"
#include "testing/x11_driver.h"

namespace kestrolan {
namespace {

namespace fs = std::filesystem;
namespace kt = kestrolan::testing;
using kt::wait_until;
using namespace std::chrono_literals;

constexpr int kPatternWidth = 640;
constexpr int kPatternHeight = 360;
constexpr int kTolerance = 24;
constexpr const char* kPin = "4321";

// The paired-window test is about the window, not the decoder's speed.
// The debug build's software decoder takes about 7 ms a picture on a quiet
// machine and 15 to 100 ms on one with three to seven times more work than
// cores: at 60 pictures a second it falls behind there, the engine's full
// queue turns frames away, and the pictures after each lost one stay
// damaged until a keyframe gets through, so the pattern seldom rests on
// screen for two grabs. Ten a second leaves it time to spare; a keyframe
// every half second mends the pictures soon after a frame lost to a stall,
// even when the keyframe the client asks for is turned away too.
constexpr const char* kWindowPatternFps = "10";
constexpr const char* kWindowPatternKeyint = "5";

constexpr std::uint32_t kVkA = 0x41;
constexpr std::uint32_t kVkB = 0x42;
constexpr std::uint32_t kVkQ = 0x51;
constexpr std::uint32_t kVkF11 = 0x7A;
constexpr std::uint32_t kVkLShift = 0xA0;
constexpr std::uint32_t kVkLControl = 0xA2;
constexpr std::uint32_t kVkLAlt = 0xA4;

std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string last_lines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen <= count;) {
        if (text[--at] == '\n') ++seen;
    }
    return text.substr(at);
}

struct Printed {
    std::vector<engine::InputEvent> inputs;
    std::vector<std::string> closes;
    std::size_t probes = 0;
};

// What the host has printed so far.
Printed host_printed(const fs::path& path) {
    Printed printed;
    std::istringstream text(read_text(path));
    for (std::string line; std::getline(text, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        const auto event = j.value("event", "");
        if (event == "input") {
            printed.inputs.push_back({.kind = static_cast<engine::InputKind>(j.value("kind", 0)),
                                      .code = j.value("code", 0u),
                                      .x = j.value("x", 0),
                                      .y = j.value("y", 0),
                                      .extra = j.value("extra", 0u)});
        } else if (event == "closed") {
            printed.closes.push_back(j.value("close", ""));
        } else if (event == "probe") {
            ++printed.probes;
        }
    }
    return printed;
}

std::string describe(const std::vector<engine::InputEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        s += std::format("[{} code={:#x} x={} y={} extra={:#x}] ", static_cast<int>(e.kind), e.code, e.x, e.y, e.extra);
    }
    return s;
}

bool is(const engine::InputEvent& e, engine::InputKind kind, std::uint32_t code) {
    return e.kind == kind && e.code == code;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

bool near(const std::uint8_t* rgb, const std::array<std::uint8_t, 3>& want) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(int(rgb[i]) - int(want[i])) > kTolerance) return false;
    }
    return true;
}

// The pattern's picture inside the grab: the box around every pixel in one
// of its coloured quadrants' colours. The white one is left out: the light
// header bar would pass for it. Three quadrants span the whole picture.
// Nothing when none shows.
std::optional<Rect> find_picture(const kt::RgbImage& image) {
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{7, 1}, std::pair{1, 7}, std::pair{7, 7}}) {
        const auto c = kt::pattern_rgb_at(kPatternWidth * x / 8, kPatternHeight * y / 8, kPatternWidth, kPatternHeight);
        if (std::min({c[0], c[1], c[2]}) < 128) colours.push_back(c);
    }
    int left = image.width, top = image.height, right = -1, bottom = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
            // Black bars and the dark header are never one of the colours.
            if (std::none_of(colours.begin(), colours.end(), [&](const auto& c) { return near(p, c); })) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return std::nullopt;
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

// How many of five points inside each quadrant show the pattern's colour.
std::array<int, 4> quadrant_matches(const kt::RgbImage& image, const Rect& picture) {
    std::array<int, 4> matches{};
    const double fractions[][2] = {{0.15, 0.15}, {0.35, 0.15}, {0.25, 0.25}, {0.15, 0.35}, {0.35, 0.35}};
    for (int q = 0; q < 4; ++q) {
        for (const auto& f : fractions) {
            const double fx = f[0] + (q % 2) * 0.5;
            const double fy = f[1] + (q / 2) * 0.5;
            const int sx = picture.x + static_cast<int>(fx * picture.width);
            const int sy = picture.y + static_cast<int>(fy * picture.height);
            const auto want = kt::pattern_rgb_at(static_cast<int>(fx * kPatternWidth),
                                                 static_cast<int>(fy * kPatternHeight), kPatternWidth, kPatternHeight);
            if (near(&image.pixels[(static_cast<std::size_t>(sy) * image.width + sx) * 3], want)) ++matches[q];
        }
    }
    return matches;
}

struct StatsLine {
    double fps = 0;
    double mbps = 0;
};

std::vector<StatsLine> stats_lines(const std::string& log) {
    // The label's text rounds a small stream's rate to 0.0; the line also
    // carries the figures unrounded.
    static const std::regex line(R"(stream statistics text=.* fps=([0-9.e+-]+) mbps=([0-9.e+-]+))");
    std::vector<StatsLine> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        found.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    }
    return found;
}

// The window's close button, relative to a grab of the window's top: the
// centre of the rightmost dark symbol in its header bar (Adwaita draws the
// window controls dark on a light bar, the close button last). Nothing
// when the bar shows no dark symbol.
std::optional<std::pair<int, int>> find_close_button(const kt::RgbImage& top) {
    auto dark = [&](int x, int y) {
        const std::uint8_t* p = &top.pixels[(static_cast<std::size_t>(y) * top.width + x) * 3];
        return std::max({p[0], p[1], p[2]}) < 100;
    };
    // The window's own border is left out.
    constexpr int kBorder = 3;
    int rightmost = -1;
    for (int y = kBorder; y < top.height; ++y) {
        for (int x = kBorder; x < top.width - kBorder; ++x) {
            if (dark(x, y)) rightmost = std::max(rightmost, x);
        }
    }
    if (rightmost < 0) return std::nullopt;
    // The symbol is no wider than 16 pixels: its box within that reach.
    int left = rightmost, top_row = top.height, bottom = -1;
    for (int y = kBorder; y < top.height; ++y) {
        for (int x = std::max(kBorder, rightmost - 16); x <= rightmost; ++x) {
            if (!dark(x, y)) continue;
            left = std::min(left, x);
            top_row = std::min(top_row, y);
            bottom = std::max(bottom, y);
        }
    }
    return std::pair{(left + rightmost) / 2, (top_row + bottom) / 2};
}

// The speed-test button of the one saved host, relative to a grab of the
// whole window: the second of the two symbols at the right end of its row
// (the last one is the row's arrow). Below the header bar, the right third
// of the hosts page holds nothing else that is dark: headings, titles and
// the manual entry sit to the left, the "Connect" button is blue. Nothing
// when two symbols do not show.
std::optional<std::pair<int, int>> find_speed_test_button(const kt::RgbImage& window) {
    constexpr int kBelowHeaderBar = 60;
    auto dark = [&](int x, int y) {
        const std::uint8_t* p = &window.pixels[(static_cast<std::size_t>(y) * window.width + x) * 3];
        return std::max({p[0], p[1], p[2]}) < 110;
    };
    struct Symbol {
        int left, right, top, bottom;
    };
    std::vector<Symbol> symbols;  // left to right, split where a column is clear
    // The window's own border is left out.
    for (int x = window.width * 2 / 3; x < window.width - 3; ++x) {
        int top = window.height, bottom = -1;
        for (int y = kBelowHeaderBar; y < window.height - 3; ++y) {
            if (!dark(x, y)) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
        if (bottom < 0) continue;
        if (!symbols.empty() && symbols.back().right >= x - 3) {
            Symbol& s = symbols.back();
            s.right = x;
            s.top = std::min(s.top, top);
            s.bottom = std::max(s.bottom, bottom);
        } else {
            symbols.push_back({x, x, top, bottom});
        }
    }
    if (symbols.size() != 2) return std::nullopt;
    const Symbol& button = symbols.front();
    return std::pair{(button.left + button.right) / 2, (button.top + button.bottom) / 2};
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return std::format("exited with {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::format("killed by signal {}", WTERMSIG(status));
    return std::format("wait status {:#x}", status);
}

class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-e2e-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        home_ = dir_ / "home";
        fs::create_directories(home_);
        host_out_ = dir_ / "host.out";
        client_out_ = dir_ / "client.out";
        // Inherited by both programs.
        setenv("HOME", home_.c_str(), 1);
        setenv("NO_COLOR", "1", 1);
        setenv("SPDLOG_LEVEL", "debug", 1);
    }

    void TearDown() override {
        if (HasFailure()) {
            // What the test saw, the programs' output, kept for a look.
            (void)kt::save_screen_png((dir_ / "screen.png").string());
            std::cerr << "kept " << dir_ << "\n";
            // The folder may be on a scratch file system that ends with
            // the run; the logs' ends go to the test's own output too.
            for (const char* name : {"host.out", "client.out"}) {
                std::cerr << "---- " << name << " (end)\n" << last_lines(read_text(dir_ / name), 80) << "\n";
            }
        } else {
            fs::remove_all(dir_);
        }
    }

    // Starts the test host with `host_options` and pairs with it from the
    // command line, which saves it; returns its address.
    std::string start_paired_host(std::vector<std::string> host_options) {
        std::vector<std::string> host_argv{KESTROLAN_TESTHOST, "--pattern", "--print-inputs", "--pin", kPin};
        host_argv.insert(host_argv.end(), host_options.begin(), host_options.end());
        auto host = kt::ChildProcess::start(host_argv, host_out_.string());
        EXPECT_TRUE(host) << host.error();
        if (!host) return {};
        host_.emplace(std::move(*host));
        EXPECT_TRUE(wait_until([&] { return read_text(host_out_).find("fingerprint=") != std::string::npos; }))
            << read_text(host_out_);
        const std::string banner = read_text(host_out_);
        const auto port_at = banner.find("listening=127.0.0.1:");
        if (port_at == std::string::npos) return {};
        const std::string address =
            "127.0.0.1:" +
            std::to_string(std::stoul(banner.substr(port_at + std::string_view("listening=127.0.0.1:").size())));

        const auto paired = kt::run_process({KESTROLAN_BINARY, "--pair", kPin, "--connect", address});
        EXPECT_EQ(paired.exit_code, 0) << paired.out << paired.err;
        return paired.exit_code == 0 ? address : std::string();
    }

    // Starts the program's window, with `args`, and waits until it shows.
    void start_window(std::vector<std::string> args) {
        args.insert(args.begin(), KESTROLAN_BINARY);
        auto client = kt::ChildProcess::start(args, client_out_.string());
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
        const auto window = kt::wait_for_window_named("^Kestrolan$");
        ASSERT_TRUE(window) << window.error();
        window_ = *window;
    }

    // Starts the test host with `host_options`, pairs with it from the
    // command line, then starts the program's window on it (so it connects
    // pinned) and waits until the stream page is up.
    void start_paired_session(std::vector<std::string> host_options) {
        const std::string address = start_paired_host(std::move(host_options));
        ASSERT_FALSE(address.empty());
        ASSERT_NO_FATAL_FAILURE(start_window({"--connect", address}));
        ASSERT_TRUE(wait_until([&] {
            return client_log().find("connected — pushing stream page") != std::string::npos;
        })) << client_log();
    }

    // However the program was told to end, the host hears the client's own
    // close, not the time-out it would reach at its idle limit had the
    // client gone without a word; then the program ends. Its wait status.
    std::optional<int> expect_the_close_then_the_end(std::size_t closes_before) {
        EXPECT_TRUE(wait_until([&] { return host_closes().size() > closes_before; }))
            << "the host heard nothing\n"
            << read_text(host_out_) << last_lines(client_log(), 40);
        if (host_closes().size() > closes_before) {
            EXPECT_EQ(host_closes().back(), "closed by peer: 0 (client closed)") << read_text(host_out_);
        }
        const auto status = client_->wait_for(kt::kHangGuard);
        EXPECT_TRUE(status) << "the program did not end: " << last_lines(client_log(), 40);
        return status;
    }

    // As expect_the_close_then_the_end, for a program that must exit with
    // `code`.
    void expect_the_close_then_the_exit(std::size_t closes_before, int code) {
        const auto status = expect_the_close_then_the_end(closes_before);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code) << describe_status(*status);
    }

    // Clicks the close button of `window` where a person sees it once the
    // window has come to rest: two grabs in a row show it in the same place.
    static void click_close_button(kt::XWindow window) {
        const auto geometry = kt::window_geometry(window);
        ASSERT_TRUE(geometry) << geometry.error();
        std::optional<std::pair<int, int>> button;
        ASSERT_TRUE(wait_until([&] {
            const auto top = kt::grab_screen(geometry->x, geometry->y, geometry->width, 48);
            if (!top) return false;
            const auto before = std::exchange(button, find_close_button(*top));
            return button && before == button;
        })) << "no close button in the header bar";
        SCOPED_TRACE(std::format("clicked at ({}, {}) in the window", button->first, button->second));
        ASSERT_TRUE(kt::click_in_window(window, button->first, button->second));
    }

    std::string client_log() const { return read_text(client_out_); }
    std::vector<std::string> host_closes() const { return host_printed(host_out_).closes; }

    fs::path dir_;
    fs::path home_;
    fs::path host_out_;
    fs::path client_out_;
    std::optional<kt::ChildProcess> host_;
    std::optional<kt::ChildProcess> client_;
    kt::XWindow window_ = 0;
};

TEST_F(DesktopEndToEnd, PairedWindowShowsThePatternAndForwardsInput) {
    ASSERT_NO_FATAL_FAILURE(
        start_paired_session({"--no-audio", "--fps", kWindowPatternFps, "--keyint", kWindowPatternKeyint}));
    ASSERT_TRUE(kt::focus_window(window_));
    const auto geometry = kt::window_geometry(window_);
    ASSERT_TRUE(geometry) << geometry.error();

    // The picture, once it is on screen and has come to rest: the stream
    // page slides in, and a grab taken on the way shows it cut off by the
    // window's edge.
    kt::RgbImage image;
    std::optional<Rect> picture;
    ASSERT_TRUE(wait_until([&] {
        auto grab = kt::grab_screen(geometry->x, geometry->y, geometry->width, geometry->height);
        if (!grab) return false;
        image = std::move(*grab);
        const auto before = std::exchange(picture, find_picture(image));
        return picture && picture->width > kPatternWidth / 2 && before == picture;
    })) << "the pattern never showed";
    for (int matches : quadrant_matches(image, *picture)) EXPECT_GE(matches, 3) << "a quadrant shows other colours";
    // Letterboxed: the picture keeps the pattern's shape.
    EXPECT_NEAR(double(picture->width) / picture->height, double(kPatternWidth) / kPatternHeight, 0.05);

    // The statistics, about once a second, tell of the pictures arriving.
    EXPECT_TRUE(wait_until([&] {
        const auto stats = stats_lines(client_log());
        return std::any_of(stats.begin(), stats.end(), [](const StatsLine& s) { return s.fps >= 1 && s.mbps > 0; });
    })) << client_log();

    auto inputs = [&] { return host_printed(host_out_).inputs; };
    auto wait_for_input = [&](engine::InputKind kind, std::uint32_t code, std::size_t from) {
        return wait_until([&] {
            auto all = inputs();
            return std::any_of(all.begin() + std::min(from, all.size()), all.end(),
                               [&](const engine::InputEvent& e) { return is(e, kind, code); });
        });
    };

    // The page captured input when it was shown: typing reaches the host.
    std::size_t mark = inputs().size();
    ASSERT_TRUE(kt::press_keys("a"));
    ASSERT_TRUE(wait_for_input(engine::InputKind::KeyUp, kVkA, mark)) << describe(inputs());
    {
        auto all = inputs();
        std::vector<engine::InputEvent> keys;
        for (auto it = all.begin() + mark; it != all.end(); ++it) {
            if (it->kind == engine::InputKind::KeyDown || it->kind == engine::InputKind::KeyUp) keys.push_back(*it);
        }
        ASSERT_EQ(keys.size(), 2u) << describe(keys);
        EXPECT_TRUE(is(keys[0], engine::InputKind::KeyDown, kVkA));
        EXPECT_TRUE(is(keys[1], engine::InputKind::KeyUp, kVkA));
    }

    // A click at the picture's centre lands at the pattern's centre.
    const int cx = picture->x + picture->width / 2;
    const int cy = picture->y + picture->height / 2;
    auto click_at = [&](int x, int y, int want_x, int want_y) {
        mark = inputs().size();
        ASSERT_TRUE(kt::click_in_window(window_, x, y));
        ASSERT_TRUE(wait_for_input(engine::InputKind::MouseUp, 1, mark)) << describe(inputs());
        auto all = inputs();
        std::vector<engine::InputEvent> after(all.begin() + mark, all.end());
        auto down = std::find_if(after.begin(), after.end(),
                                 [](const engine::InputEvent& e) { return is(e, engine::InputKind::MouseDown, 1); });
        ASSERT_NE(down, after.end());
        ASSERT_NE(down, after.begin()) << "no position before the press";
        const engine::InputEvent& at = *(down - 1);
        EXPECT_EQ(at.kind, engine::InputKind::PointerAbs);
        EXPECT_NEAR(at.x, want_x, 2);
        EXPECT_NEAR(at.y, want_y, 2);
        EXPECT_EQ(at.extra, (std::uint32_t(kPatternWidth) << 16) | std::uint32_t(kPatternHeight));
        auto up = std::find_if(down + 1, after.end(),
                               [](const engine::InputEvent& e) { return is(e, engine::InputKind::MouseUp, 1); });
        ASSERT_NE(up, after.end()) << "no release after the press: " << describe(after);
        // Every motion is sent, and the toolkit may report the pointer once
        // more where it rests after the release (a busy machine shows it),
        // before the read or after it: positions at the click's spot may
        // follow the release, nothing else may.
        for (auto it = up + 1; it != after.end(); ++it) {
            EXPECT_TRUE(it->kind == engine::InputKind::PointerAbs && std::abs(it->x - want_x) <= 2 &&
                        std::abs(it->y - want_y) <= 2 && it->extra == at.extra)
                << "after the release: " << describe(after);
        }
    };
    auto click_centre = [&] { click_at(cx, cy, kPatternWidth / 2, kPatternHeight / 2); };
    click_centre();
    // In the black bar above the picture: the top row.
    click_at(cx, picture->y - 4, kPatternWidth / 2, 0);

    // Wheel up, one notch.
    mark = inputs().size();
    ASSERT_TRUE(kt::run_capture({"xdotool", "click", "4"}));
    ASSERT_TRUE(wait_for_input(engine::InputKind::Scroll, 0, mark)) << describe(inputs());
    {
        auto all = inputs();
        auto scroll = std::find_if(all.begin() + mark, all.end(),
                                   [](const engine::InputEvent& e) { return e.kind == engine::InputKind::Scroll; });
        EXPECT_EQ(scroll->x, 120);
    }

    // The chord releases the capture: the held modifiers go up, Q never
    // reaches the host.
    const std::size_t chord_mark = inputs().size();
    ASSERT_TRUE(kt::press_keys("ctrl+alt+shift+q"));
    ASSERT_TRUE(wait_until([&] {
        auto all = inputs();
        return std::count_if(all.begin() + chord_mark, all.end(),
                             [](const engine::InputEvent& e) { return e.kind == engine::InputKind::KeyUp; }) >= 3;
    })) << describe(inputs());
    // Then a click only captures again; the next one is sent.
    const std::size_t before_clicks = inputs().size();
    ASSERT_TRUE(kt::click_in_window(window_, cx, cy));
    click_centre();
    {
        auto all = inputs();
        std::vector<engine::InputEvent> chord(all.begin() + chord_mark, all.begin() + before_clicks);
        std::vector<std::uint32_t> ups;
        for (const auto& e : chord) {
            EXPECT_NE(e.code, kVkQ) << describe(chord);
            if (e.kind == engine::InputKind::KeyUp) ups.push_back(e.code);
        }
        std::sort(ups.begin(), ups.end());
        EXPECT_EQ(ups, (std::vector<std::uint32_t>{kVkLShift, kVkLControl, kVkLAlt})) << describe(chord);
        EXPECT_EQ(std::count_if(all.begin() + before_clicks, all.end(),
                                [](const engine::InputEvent& e) { return e.kind == engine::InputKind::MouseDown; }),
                  1)
            << "the capturing click was sent: " << describe(all);
    }

    // F11 switches fullscreen in and out and is never sent. The window
    // manager carries out each switch in its own time; the second F11 waits
    // for the first to show, as a person's would.
    const auto screen = kt::screen_geometry();
    ASSERT_TRUE(screen) << screen.error();
    auto window_becomes = [&](int width, int height) {
        return wait_until([&] {
            const auto now = kt::window_geometry(window_);
            return now && now->width == width && now->height == height;
        });
    };
    ASSERT_TRUE(kt::press_keys("F11"));
    ASSERT_TRUE(window_becomes(screen->width, screen->height)) << "F11 did not make the window fullscreen";
    ASSERT_TRUE(kt::press_keys("F11"));
    ASSERT_TRUE(window_becomes(geometry->width, geometry->height)) << "F11 did not end fullscreen";
    mark = inputs().size();
    ASSERT_TRUE(kt::press_keys("b"));
    ASSERT_TRUE(wait_for_input(engine::InputKind::KeyUp, kVkB, mark)) << describe(inputs());
    for (const auto& e : inputs()) EXPECT_NE(e.code, kVkF11) << describe(inputs());

    // Going back to the hosts page ends the session: the host hears the
    // client close its connection.
    // The pairing connection has closed already; the session's comes next.
    const std::size_t closes_before = host_printed(host_out_).closes.size();
    ASSERT_TRUE(kt::press_keys("ctrl+alt+shift+q"));
    ASSERT_TRUE(kt::press_keys("Escape"));
    ASSERT_TRUE(wait_until([&] { return host_printed(host_out_).closes.size() > closes_before; }))
        << read_text(host_out_) << client_log();
    EXPECT_NE(host_printed(host_out_).closes.back().find("client closed"), std::string::npos) << read_text(host_out_);
    EXPECT_NE(client_log().find("stream page hidden — ending session"), std::string::npos);

    client_->stop(SIGTERM);
    host_->stop(SIGTERM);
    EXPECT_EQ(host_printed(host_out_).closes.size(), closes_before + 1) << read_text(host_out_);
}

// How the program is told to end while it streams.
enum class Quit : std::uint8_t { CloseButton, Sigterm, Sigint };

struct QuitCase {
    const char* name;
    Quit quit;
    int ended_by_signal;  // 0: the program exits with status 0
};

class DesktopQuit : public DesktopEndToEnd, public ::testing::WithParamInterface<QuitCase> {};

// However the program ends mid-stream, the host hears the client close its
// connection before the program is gone, not the idle timer of a host left
// waiting for a client that went silent.
TEST_P(DesktopQuit, TheHostHearsTheClientCloseAsTheProgramEnds) {
    const QuitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_paired_session({}));
    ASSERT_TRUE(wait_until([&] { return !stats_lines(client_log()).empty(); })) << "no stream: " << client_log();
    const std::size_t closes_before = host_closes().size();

    switch (c.quit) {
        case Quit::CloseButton: ASSERT_NO_FATAL_FAILURE(click_close_button(window_)); break;
        case Quit::Sigterm: client_->send(SIGTERM); break;
        case Quit::Sigint: client_->send(SIGINT); break;
    }

    const auto status = expect_the_close_then_the_end(closes_before);
    ASSERT_TRUE(status);
    if (c.ended_by_signal == 0) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    } else {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.ended_by_signal) << describe_status(*status);
    }

    // The summary ./dev demo shows names the client's close too.
    host_->stop(SIGTERM);
    std::string summary;
    std::istringstream lines(read_text(host_out_));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(R"("event":"host_summary")") != std::string::npos) summary = line;
    }
    const auto j = nlohmann::json::parse(summary, nullptr, false);
    ASSERT_TRUE(j.is_object()) << read_text(host_out_);
    EXPECT_EQ(j.value("close", ""), "closed by peer: 0 (client closed)") << summary;
}

// Quitting while a speed test waits for the host's answer ends the program
// as promptly as quitting a session does, and the host hears the test's
// connection close instead of running into its idle time-out.
TEST_F(DesktopEndToEnd, QuittingDuringASpeedTestClosesItsConnection) {
    // The host never answers the probe, so the test still waits for it
    // whenever the quit comes.
    const std::string address = start_paired_host({"--no-video", "--no-audio", "--no-probe-reply"});
    ASSERT_FALSE(address.empty());
    ASSERT_NO_FATAL_FAILURE(start_window({}));
    const auto geometry = kt::window_geometry(window_);
    ASSERT_TRUE(geometry) << geometry.error();
    // Where a person sees it once the page has come to rest.
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(wait_until([&] {
        const auto grab = kt::grab_screen(geometry->x, geometry->y, geometry->width, geometry->height);
        if (!grab) return false;
        const auto before = std::exchange(button, find_speed_test_button(*grab));
        return button && before == button;
    })) << "no speed test button on the saved host";
    // The pairing's connection has closed already.
    const std::size_t closes_before = host_closes().size();

    SCOPED_TRACE(std::format("clicked at ({}, {}) in the window", button->first, button->second));
    ASSERT_TRUE(kt::click_in_window(window_, button->first, button->second));
    ASSERT_TRUE(wait_until([&] { return host_printed(host_out_).probes > 0; }))
        << "the speed test never asked for its probe\n"
        << read_text(host_out_) << last_lines(client_log(), 40);
    client_->send(SIGTERM);
    expect_the_close_then_the_exit(closes_before, 0);
}

// A second start of the program while it streams opens one more window in
// the running program, which shares its one gamepad service. Closing that
// window leaves the program and its session running, and the first window
// still quits as ever.
TEST_F(DesktopEndToEnd, ASecondStartOpensAWindowInTheSameProgram) {
    ASSERT_NO_FATAL_FAILURE(start_paired_session({}));
    const auto handed_over = kt::run_process({KESTROLAN_BINARY});
    EXPECT_EQ(handed_over.exit_code, 0) << handed_over.out << handed_over.err;

    std::vector<kt::XWindow> windows;
    ASSERT_TRUE(wait_until([&] {
        auto found = kt::windows_named("^Kestrolan$");
        if (found) windows = std::move(*found);
        return windows.size() == 2;
    })) << "no second window";
    const kt::XWindow second = windows[0] == window_ ? windows[1] : windows[0];
    EXPECT_EQ(kt::threads_named("kestrolan-gamep", client_->pid()).size(), 1u)
        << "each window runs a gamepad service of its own";

    ASSERT_NO_FATAL_FAILURE(click_close_button(second));
    ASSERT_TRUE(wait_until([&] {
        const auto found = kt::windows_named("^Kestrolan$");
        return found && *found == std::vector<kt::XWindow>{window_};
    })) << "the second window did not close";

    // The program streams on in the first window.
    EXPECT_FALSE(client_->wait_for(0ms)) << "the program ended with its second window: "
                                         << last_lines(client_log(), 40);
    const std::size_t stats_before = stats_lines(client_log()).size();
    EXPECT_TRUE(wait_until([&] { return stats_lines(client_log()).size() > stats_before; }))
        << "the stream stopped: " << last_lines(client_log(), 40);
    EXPECT_EQ(kt::threads_named("kestrolan-gamep", client_->pid()).size(), 1u);

    const std::size_t closes_before = host_closes().size();
    client_->send(SIGTERM);
    expect_the_close_then_the_exit(closes_before, 0);
}

// A second start that finds no usable client identity any more opens no
// window and ends the running program, as a first start would have ended:
// with status 1, and only once its session has closed its connection.
TEST_F(DesktopEndToEnd, ASecondStartWithoutAnIdentityEndsTheProgramAfterItsSessions) {
    ASSERT_NO_FATAL_FAILURE(start_paired_session({}));
    // The certificate can be neither read nor written again.
    const fs::path cert = home_ / ".config" / "kestrolan" / "client-cert.pem";
    ASSERT_TRUE(fs::remove(cert));
    fs::create_directory(cert);
    const std::size_t closes_before = host_closes().size();

    const auto handed_over = kt::run_process({KESTROLAN_BINARY});
    EXPECT_EQ(handed_over.exit_code, 0) << handed_over.out << handed_over.err;
    expect_the_close_then_the_exit(closes_before, 1);
    EXPECT_NE(client_log().find(" ERROR kestrolan_client::app: client identity: "), std::string::npos)
        << last_lines(client_log(), 40);
}

INSTANTIATE_TEST_SUITE_P(DesktopEndToEnd, DesktopQuit,
                         ::testing::Values(QuitCase{"CloseButton", Quit::CloseButton, 0},
                                           QuitCase{"Sigterm", Quit::Sigterm, 0},
                                           // An interrupted program dies by the signal, for the shell's sake.
                                           QuitCase{"Sigint", Quit::Sigint, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrolan
