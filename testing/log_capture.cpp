/*
 * Collects log lines in a mutex-guarded list through a sink installed for the object's lifetime,
 * and lets a test search a copy of them.
 */
#include "testing/log_capture.h"

#include <cstdlib>

namespace kestrolan::testing {

LogCapture::LogCapture(std::string_view directives) {
    log::Config config;
    // Directives that don't parse fall back to the info filter instead of failing.
    config.filter = log::Filter::parse(directives).value_or(log::Filter::info());
    config.colour = false;
    log::install(config, [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() { log::install(log::Config{}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::vector<std::string> out;
    // lines() locks and copies, so the search itself runs without the mutex.
    for (auto& line : lines()) {
        if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace kestrolan::testing
