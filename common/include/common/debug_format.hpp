// Debugging forms shared by error texts: quoted strings as a developer would read them.
#pragma once

#include <string>
#include <string_view>

namespace tarvenix::common {

// The text in double quotes with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t, other control bytes as \u{hex}).
std::string debug_quoted(std::string_view text);

}  // namespace tarvenix::common
