// The application's own failures: a chain of context messages, outermost
// first. Users are shown the outermost message ("video decoder: ..."); the
// whole chain is for places that print every cause.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrolan::client {

class AppError {
public:
    explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

    // This error as the cause of a new, outer message.
    AppError context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& outermost() const { return chain_.front(); }
    std::span<const std::string> chain() const { return chain_; }
    // Every message, each followed by ": " before the next.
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

}  // namespace kestrolan::client
