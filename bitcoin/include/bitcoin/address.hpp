// Addresses: the text forms of output scripts on each network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/script.hpp"

namespace tarvenix::bitcoin {

enum class AddressError : std::uint8_t {
    InvalidEncoding,        // neither Base58 nor a Bech32 string for this network's prefix
    InvalidBase58Checksum,  // Base58, but the checksum or length is wrong
    InvalidBase58Length,    // a known version byte with a payload that is not 20 bytes
    UnknownBase58Prefix,
    WrongHrp,
    InvalidBech32,  // the Bech32 string itself does not decode
    EmptyBech32Data,
    V0RequiresBech32,
    V1RequiresBech32m,
    InvalidV0ProgramSize,
    InvalidWitnessVersion,
    InvalidProgramSize,
    InvalidPadding,
    NoAddressForm,  // encoding a script that has no address (P2PK, multisig, ...)
};

const char* to_string(AddressError e);

struct AddressPrefixes {
    std::uint8_t pubkey_hash;  // Base58 version byte of P2PKH
    std::uint8_t script_hash;  // Base58 version byte of P2SH
    std::string_view hrp;      // Bech32 human-readable part of segwit outputs
};

// Testnet, Testnet4 and Signet share one set; Regtest differs only in its hrp.
const AddressPrefixes& address_prefixes(Network n);

// The output script an address of `network` pays to.
Result<Script, AddressError> decode_address(std::string_view text, Network network);
// The same without knowing the network: the prefixes of every network are accepted.
Result<Script, AddressError> decode_address_any_network(std::string_view text);

// P2PKH and P2SH in Base58Check, witness programs in Bech32 (version 0) or Bech32m.
Result<std::string, AddressError> encode_address(ByteSpan script, Network network);

}  // namespace tarvenix::bitcoin
