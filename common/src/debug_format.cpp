/*
 * Turns text into a double-quoted literal in one pass, escaping quotes, backslashes and control
 * characters and copying other bytes as they are.
 */
#include "common/debug_format.hpp"

#include <cstdio>

namespace tarvenix::common {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                // Without the unsigned cast, bytes from 0x80 up could be negative where char is
                // signed and would pass for control characters.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
                    out += buf;
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace tarvenix::common
