// The interface description records: read-only bytes that describe every item of the host
// interface for the host's binding generator, each exported under its own symbol. The four
// function records also carry a 16-bit checksum that the generated bindings compare with the
// library's; both come from the same constant bytes, computed when the library is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvenix::binding {

enum class MetadataItem : std::uint8_t {
    Namespace,
    Interface,
    ConstructorNew,
    ConstructorFromConfig,
    MethodStart,
    MethodStop,
    RecordConfig,
    RecordAssumeUtreexoValue,
    EnumNetwork,
    EnumAssumeValidArg,
    ErrorTarvenixFfiError,
};
inline constexpr std::size_t kMetadataItemCount = 11;

// The exported symbol of an item, e.g. "META_TARVENIXD_FFI_METHOD_TARVENIXD_START".
std::string_view metadata_symbol(MetadataItem item);
// The bytes behind that symbol.
std::span<const std::uint8_t> metadata_bytes(MetadataItem item);

// FNV-1a 64-bit over the bytes, folded to 16 bits by xor of its four quarters.
constexpr std::uint16_t fold_checksum(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
    return static_cast<std::uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

enum class FunctionItem : std::uint8_t { New, FromConfig, Start, Stop };

// The checksum of a function's description record.
std::uint16_t function_checksum(FunctionItem function);

}  // namespace tarvenix::binding
