// The watch-only wallet's error as the other subsystems see it: the store's and the
// descriptor layer's failures arrive here as their display texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tarvenix::domain {

class WatchOnlyError {
public:
    enum class Kind : std::uint8_t { DatabaseError, DuplicateDescriptor, InvalidDescriptor, InternalError };

    WatchOnlyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // A wallet lock found broken.
    static WatchOnlyError lock_poisoned() {
        return {Kind::InternalError, "lock poisoned: poisoned lock: another task failed inside"};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const WatchOnlyError&, const WatchOnlyError&) = default;

private:
    Kind kind_;
    std::string text_;
};

}  // namespace tarvenix::domain
