// The application's own failures: a chain of context messages, outermost
// first. Users are usually shown the outermost message ("video decoder:
// ..."); places that print every cause use full_text(), each message followed
// by ": " before the next ("HOME unset: environment variable not found").
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrolan {

class AppError {
public:
    explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

    // The operating system's message in its usual form, e.g.
    // "Permission denied (os error 13)".
    static AppError from_io(const IoError& error) { return AppError(error.display_string()); }

    // This error as the cause of a new, outer message.
    AppError context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& outermost() const { return chain_.front(); }
    std::span<const std::string> chain() const { return chain_; }
    std::string full_text() const {
        std::string out;
        for (const auto& m : chain_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }

    friend bool operator==(const AppError&, const AppError&) = default;

private:
    std::vector<std::string> chain_;  // never empty
};

template <class T>
using AppResult = std::expected<T, AppError>;

}  // namespace kestrolan
