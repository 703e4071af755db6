/*
 * Checks script building and script reading against each other. Data pushed through Script is
 * walked with ScriptIterator, which has to give back the same opcodes and bytes and then end
 * without failure. Truncated scripts written by hand take the other exit of that loop, where
 * next() returns false and failed() is true. Integers are compared as hex, which pins their exact
 * encoding.
 */
#include "bitcoin/script.hpp"

#include <gtest/gtest.h>

namespace tarvenix::bitcoin {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

TEST(Script, PushesUseTheSmallestFormAndReadBack) {
    struct Case {
        std::size_t size;
        std::uint8_t opcode;
        std::size_t header;  // opcode and length bytes
    };
    // Sizes lie on both sides of each change of form: 75 is still its own opcode, while 76 needs
    // OP_PUSHDATA1 and one length byte, so its header is 2.
    const Case cases[] = {
        {0, OP_0, 1},          {1, 0x01, 1},          {75, 0x4b, 1},         {76, OP_PUSHDATA1, 2},
        {255, OP_PUSHDATA1, 2}, {256, OP_PUSHDATA2, 3}, {65535, OP_PUSHDATA2, 3}, {65536, OP_PUSHDATA4, 5},
    };
    for (const auto& c : cases) {
        Bytes data(c.size);
        // The pattern repeats only after 256 bytes, so a shifted read shows up. A single byte
        // comes out as 0x01 and still has to be a direct push, not OP_1.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
        Script s;
        s.push(data).op(OP_DROP);
        ASSERT_EQ(s.size(), c.header + c.size + 1) << c.size;
        ScriptIterator it(s.span());
        Instruction ins;
        ASSERT_TRUE(it.next(ins)) << c.size;
        EXPECT_EQ(ins.opcode, c.opcode) << c.size;
        EXPECT_TRUE(ins.is_push());
        EXPECT_TRUE(std::equal(ins.push.begin(), ins.push.end(), data.begin(), data.end())) << c.size;
        // Meeting OP_DROP here proves that the iterator stepped over exactly the pushed bytes.
        ASSERT_TRUE(it.next(ins));
        EXPECT_EQ(ins.opcode, OP_DROP);
        EXPECT_FALSE(ins.is_push());
        EXPECT_TRUE(ins.push.empty());
        EXPECT_FALSE(it.next(ins));
        EXPECT_FALSE(it.failed());
    }
}

TEST(Script, TruncatedPushesAreReported) {
    struct Case {
        const char* hex;
        std::size_t good;  // instructions before the failure
    };
    const Case cases[] = {
        {"05010203", 0},            // direct push of 5 with 3 bytes
        {"764c", 1},                // PUSHDATA1 without its length
        {"4c02ff", 0},              // PUSHDATA1 of 2 with 1 byte
        {"4d01", 0},                // PUSHDATA2 with one length byte
        {"4e01000000", 0},          // PUSHDATA4 of 1 with none
        {"004effffffff0102", 1},    // PUSHDATA4 of 2^32-1 with 2 bytes
    };
    for (const auto& c : cases) {
        const Bytes script = hex(c.hex);
        ScriptIterator it(script);
        Instruction ins;
        std::size_t good = 0;
        while (it.next(ins)) ++good;
        EXPECT_TRUE(it.failed()) << c.hex;
        EXPECT_EQ(good, c.good) << c.hex;
        EXPECT_FALSE(it.next(ins)) << c.hex;  // failure is final
    }
}

TEST(Script, IntegersAsScriptNumbers) {
    struct Case {
        std::int64_t n;
        const char* hex;
    };
    // The top bit of the last byte is the sign: 128 is 0x80 and needs an extra 0x00, while -128
    // gets 0x80 instead. From -1 to 16 a single opcode is enough.
    const Case cases[] = {
        {-1, "4f"},       {0, "00"},         {1, "51"},         {16, "60"},
        {17, "0111"},     {127, "017f"},     {128, "028000"},   {-128, "028080"},
        {255, "02ff00"},  {256, "020001"},   {-255, "02ff80"},  {-2, "0182"},
        {486604799, "04ffff001d"},  // the genesis coinbase's difficulty push
        {INT64_MAX, "08ffffffffffffff7f"},
        {-INT64_MAX, "08ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        Script s;
        s.push_int(c.n);
        EXPECT_EQ(to_hex(s.bytes()), c.hex) << c.n;
    }
}

}  // namespace
}  // namespace tarvenix::bitcoin
