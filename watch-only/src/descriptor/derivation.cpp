#include "watch_only/descriptor/derivation.hpp"

#include "watch_only/descriptor/output_descriptor.hpp"

namespace tarvenix::watch_only::descriptor {

std::string DescriptorError::to_string() const {
    switch (kind_) {
        case Kind::XpubParseError: return "Xpub parse error: " + detail_;
        case Kind::XpubNetworkMismatch: return "The inserted Xpub does not operate in this network: " + detail_;
        case Kind::MiniscriptError: return "Miniscript error: " + detail_;
        case Kind::DeriveDescriptorError: return "Derive descriptor error: " + detail_;
    }
    return {};
}

Result<DerivedScripts, DescriptorError> derive_descriptor(std::string_view text, std::uint32_t first,
                                                          std::uint32_t count) {
    auto parsed = Descriptor::parse(text);
    if (!parsed) return fail(DescriptorError(DescriptorError::Kind::MiniscriptError, parsed.error()));
    DerivedScripts out;
    out.ranged = parsed->is_ranged();
    for (const auto& single : parsed->split()) {
        auto scripts = single.scripts(first, count);
        if (!scripts) return fail(DescriptorError(DescriptorError::Kind::DeriveDescriptorError, scripts.error()));
        out.scripts.insert(out.scripts.end(), std::make_move_iterator(scripts->begin()),
                           std::make_move_iterator(scripts->end()));
    }
    return out;
}

Result<std::vector<bitcoin::Script>, DescriptorError> derive_addresses_from_descriptor(std::string_view text,
                                                                                      std::uint32_t first,
                                                                                      std::uint32_t count) {
    TVX_TRY(derived, derive_descriptor(text, first, count));
    return std::move(derived.scripts);
}

Result<std::array<std::string, 2>, DescriptorError> descriptors_from_xpub(std::string_view key, bitcoin::Network network) {
    auto version = extract_slip132_prefix(key);
    if (!version) return fail(DescriptorError::xpub_parse(version.error()));
    const auto* v = bitcoin::find_extended_key_version(*version);
    const bool mainnet_key = v->network == bitcoin::KeyNetwork::Mainnet;
    if (mainnet_key != (network == bitcoin::Network::Bitcoin))
        return fail(DescriptorError(DescriptorError::Kind::XpubNetworkMismatch, std::string(key)));
    std::array<std::string, 2> out;
    for (std::int32_t change = 0; change < 2; ++change) {
        auto d = generate_descriptor_from_xpub(key, change);
        if (!d) return fail(DescriptorError::xpub_parse(d.error()));
        out[static_cast<std::size_t>(change)] = std::move(*d);
    }
    return out;
}

}  // namespace tarvenix::watch_only::descriptor
