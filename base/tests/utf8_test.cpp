/*
 * Checks the UTF-8 decoder against byte strings with known faults: where the first one lies and
 * how long it is, how it is worded, and what the lossy text puts in its place.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvenix {
namespace {

struct Case {
    // Text after a \x escape in these literals must not start with a hexadecimal digit, or the
    // compiler reads it as part of the escape.
    std::string bytes;
    // nullopt means all the bytes are valid; an Utf8Error whose second member is nullopt means the
    // text ends inside a sequence.
    std::optional<Utf8Error> error;
};

TEST(Utf8, FirstFaultWithPositionAndLength) {
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
        {"\xF4\x8F\xBF\xBF", std::nullopt},                      // U+10FFFF
        {"ab\x80", Utf8Error{2, 1}},                             // lone continuation
        {"\xC0\x80", Utf8Error{0, 1}},                           // overlong lead
        {"\xC1\xBF", Utf8Error{0, 1}},
        {"\xF5\x80\x80\x80", Utf8Error{0, 1}},                   // above U+10FFFF
        {"\xFF", Utf8Error{0, 1}},
        {"\xE0\x80\x80", Utf8Error{0, 1}},                       // overlong three-byte form
        {"\xED\xA0\x80", Utf8Error{0, 1}},                       // surrogate
        {"\xF0\x80\x80\x80", Utf8Error{0, 1}},                   // overlong four-byte form
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}},
        {"x\xC3(", Utf8Error{1, 1}},                             // bad second byte
        {"\xE2\x82(", Utf8Error{0, 2}},                          // bad third byte
        {"\xF0\x9F\x98(", Utf8Error{0, 3}},                      // bad fourth byte
        {"ok\xC3", Utf8Error{2, std::nullopt}},                  // cut after the lead
        {"\xE2\x82", Utf8Error{0, std::nullopt}},
        {"\xF0\x9F\x98", Utf8Error{0, std::nullopt}},
        {"\xE0\x80", Utf8Error{0, 1}},                           // wrong before it is cut
    };
    // PrintToString escapes unprintable bytes, so a failing case can be read in the output.
    for (const auto& c : cases) EXPECT_EQ(check_utf8(c.bytes), c.error) << testing::PrintToString(c.bytes);
}

TEST(Utf8, Texts) {
    EXPECT_EQ((Utf8Error{3, 2}).to_string(), "invalid utf-8 sequence of 2 bytes from index 3");
    EXPECT_EQ((Utf8Error{7, std::nullopt}).to_string(), "incomplete utf-8 byte sequence from index 7");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(utf8_lossy("a\xC3\xA9z"), "a\xC3\xA9z");
    // Neither 80 can lead, so each is a fault of length 1 and gets its own replacement.
    EXPECT_EQ(utf8_lossy("a\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    // E2 82 is a good start broken by z: one fault of length 2, one replacement, and z is kept.
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("end\xF0\x9F\x98"), "end\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvenix
