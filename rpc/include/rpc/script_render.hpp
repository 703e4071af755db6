// How the JSON-RPC results show scripts: assembly text, type labels, descriptors and the
// script record of "gettxout" and "getrawtransaction".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "bitcoin/network.hpp"

namespace tarvenix::rpc {

// Bitcoin Core's assembly text; `decode_signatures` shows the hash type of signature pushes.
std::string to_core_asm_string(ByteSpan script, bool decode_signatures);

// "pubkey", "pubkeyhash", "multisig", "nulldata", "scripthash", "witness_v0_scripthash",
// "witness_v1_taproot", "witness_v0_keyhash", "anchor" or "nonstandard".
std::string_view get_script_type_label(ByteSpan script);

// "addr(<address>)" when the script has an address, else "raw(<hex>)".
std::string get_script_type_descriptor(ByteSpan script, const std::optional<std::string>& address);

// Whether the record's "desc" carries the BIP380 checksum ("gettxout") or not
// ("getrawtransaction").
enum class DescriptorForm { WithChecksum, Plain };

// {"address", "addresses", "asm", "desc", "hex", "reqSigs", "type"}.
nlohmann::json script_record(ByteSpan script, bitcoin::Network network, DescriptorForm form);

}  // namespace tarvenix::rpc
