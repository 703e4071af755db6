// Helpers of the BIP324 tests: the vector files (comma-separated, no quoting, a header row
// naming the columns) and ciphers for both ends of one session.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "bip324/cipher.hpp"
#include "bitcoin/network.hpp"

namespace tarvenix::bip324::testing {

using CsvRow = std::map<std::string, std::string>;

inline std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

inline std::vector<CsvRow> parse_csv(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> header;
    std::vector<CsvRow> rows;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto fields = split_fields(line);
        if (header.empty()) {
            header = std::move(fields);
            continue;
        }
        CsvRow row;
        for (std::size_t i = 0; i < header.size(); ++i) row[header[i]] = i < fields.size() ? fields[i] : "";
        rows.push_back(std::move(row));
    }
    return rows;
}

inline Bytes hex_bytes(const std::string& hex) {
    auto bytes = from_hex(hex);
    if (!bytes) ADD_FAILURE() << "bad hex in vector file: " << hex;
    return bytes.value_or(Bytes());
}

// A hex field of a fixed length.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::string& hex) {
    const Bytes b = hex_bytes(hex);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(b.size(), N) << hex;
    std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
    return out;
}

// The cipher of one side of a session with fixed keys.
inline Cipher test_cipher(Role role) {
    Secret<32> shared;
    shared.mutable_span()[0] = 1;
    return Cipher::from_keys(derive_session_keys(shared, bitcoin::message_start(bitcoin::Network::Regtest)), role);
}

}  // namespace tarvenix::bip324::testing
