// Captures log lines for the length of a test, then puts the previous
// stdout sink back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace kestrolan::testing {

class LogCapture {
public:
    // Captures at "trace" for every target unless a filter is given.
    explicit LogCapture(std::string_view directives = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines whose text (after the time stamp) contains `needle`.
    std::vector<std::string> matching(std::string_view needle) const;
    std::size_t count(std::string_view needle) const { return matching(needle).size(); }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kestrolan::testing
