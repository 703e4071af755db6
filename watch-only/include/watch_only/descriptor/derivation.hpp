// The scripts the wallet watches for a descriptor, and the descriptors of a configured
// extended public key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/script.hpp"
#include "domain/watch_only_error.hpp"
#include "watch_only/descriptor/slip132.hpp"

namespace tarvenix::watch_only::descriptor {

class DescriptorError {
public:
    enum class Kind : std::uint8_t { XpubParseError, XpubNetworkMismatch, MiniscriptError, DeriveDescriptorError };

    DescriptorError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    static DescriptorError xpub_parse(const Slip132Error& e) { return {Kind::XpubParseError, e.to_string()}; }

    Kind kind() const { return kind_; }
    std::string to_string() const;
    domain::WatchOnlyError into_watch_only() const {
        return {domain::WatchOnlyError::Kind::InvalidDescriptor, to_string()};
    }
    friend bool operator==(const DescriptorError&, const DescriptorError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

// The scripts of a descriptor and whether it is ranged (some key ends in a wildcard).
struct DerivedScripts {
    std::vector<bitcoin::Script> scripts;
    bool ranged = false;
};

// Count scripts per path of a ranged descriptor, for indexes first .. first + count - 1,
// all of the first path, then the next; one script per path for a non-ranged descriptor.
Result<std::vector<bitcoin::Script>, DescriptorError> derive_addresses_from_descriptor(std::string_view descriptor,
                                                                                      std::uint32_t first,
                                                                                      std::uint32_t count);
Result<DerivedScripts, DescriptorError> derive_descriptor(std::string_view descriptor, std::uint32_t first,
                                                          std::uint32_t count);

// The receive (change 0) and change (1) descriptors of a configured key, after checking that
// its prefix belongs to `network` (x/y/zpub on Bitcoin, t/u/vpub elsewhere).
Result<std::array<std::string, 2>, DescriptorError> descriptors_from_xpub(std::string_view key, bitcoin::Network network);

}  // namespace tarvenix::watch_only::descriptor
