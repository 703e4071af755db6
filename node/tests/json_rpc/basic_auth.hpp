// The Authorization value a client sends for a user and password.
#pragma once

#include <cstdint>
#include <string>

namespace tarvenix::json_rpc::test {

inline std::string basic(const std::string& user, const std::string& password) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i])) << 16;
        if (i + 1 < in.size()) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i + 1])) << 8;
        if (i + 2 < in.size()) group |= static_cast<std::uint8_t>(in[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[group & 63] : '=';
    }
    return "Basic " + out;
}

}  // namespace tarvenix::json_rpc::test
