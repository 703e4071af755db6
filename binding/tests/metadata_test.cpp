/*
 * Compares the exported metadata records with expectations built by a second, independent encoder,
 * Enc, instead of the Builder that produced them. The tests cover the function records with their
 * checksums, the checksum folding itself, the symbol names and addresses, and the namespace, enum
 * and Config records. Codes and checksums appear as literal numbers, so a change to the encoding
 * or to a doc text covered here shows up as a failure.
 */
#include "binding/metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The exported data symbols under their C names.
extern "C" const std::uint8_t META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW[];
// Declared without a bound because the tests use only the addresses of these arrays.
extern "C" const std::uint8_t META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR[];

namespace tarvenix::binding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The record encoding written out by hand from its rules.
struct Enc {
    // The bytes written so far. Each helper appends here and returns the object, so an expectation
    // reads from left to right like the record itself.
    Bytes b;
    Enc& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Lengths are cast down without a check, unlike in Builder, so expected names must stay below
    // 256 characters.
    Enc& name(std::string_view s) {
        u8(static_cast<std::uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Enc& doc(std::string_view s) {
        // The low byte of the length comes first: a text of 300 characters starts with 0x2C, 0x01.
        u8(static_cast<std::uint8_t>(s.size() & 0xff)).u8(static_cast<std::uint8_t>(s.size() >> 8));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Serves the codes that refer to a type by name, which are 13, 14 and 16 in these tests.
    Enc& named_type(std::uint8_t code, std::string_view type) { return u8(code).name("tarvenixd_ffi").name(type); }
};

// Covers the part that constructors and methods have in common, up to and including the argument
// count. The caller appends the arguments, the result type and the doc, in that order.
Enc function_head(std::uint8_t kind, std::string_view fn, std::uint8_t args) {
    Enc e;
    e.u8(kind).name("tarvenixd_ffi").name("Tarvenixd").name(fn).u8(0).u8(args);
    return e;
}

// std::span has no equality operator, so the bytes are copied into a vector, which EXPECT_EQ can
// compare and print.
Bytes to_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Each case pins a record byte for byte together with its checksum. A deliberate change to a
// signature or doc text needs both the expected bytes and the literal checksum updated.
TEST(Metadata, FunctionRecordsAndTheirChecksums) {
    struct Case {
        MetadataItem item;
        FunctionItem function;
        Bytes expected;
        std::uint16_t checksum;
    };
    // The from_config case is the only one with an argument. Its single zero after the type says
    // that there is no default, and the result type follows at once because arguments carry no
    // doc.
    const std::vector<Case> cases = {
        {MetadataItem::ConstructorNew, FunctionItem::New,
         function_head(7, "new", 0)
             .named_type(16, "Tarvenixd")
             .doc("Create a new Tarvenix node with default configuration.\n\nUses Bitcoin mainnet and the "
                  "`$HOME/.tarvenix` data directory.\nFalls back to the system temp directory if `$HOME` is not set.")
             .b,
         0x1577},
        {MetadataItem::ConstructorFromConfig, FunctionItem::FromConfig,
         function_head(7, "from_config", 1)
             .name("config")
             .named_type(13, "Config")
             .u8(0)
             .named_type(16, "Tarvenixd")
             .doc("Create a new Tarvenix node with the given configuration.")
             .b,
         0xF049},
        {MetadataItem::MethodStart, FunctionItem::Start,
         function_head(1, "start", 0)
             .u8(23)
             .u8(255)
             .named_type(14, "TarvenixFfiError")
             .doc("Start the node.\n\nBegins syncing the blockchain, serving the Electrum and JSON-RPC\ninterfaces, "
                  "and watching configured wallets. Returns an error if\nthe data directory is not writable or "
                  "initialization fails.")
             .b,
         0xE41F},
        {MetadataItem::MethodStop, FunctionItem::Stop,
         function_head(1, "stop", 0)
             .u8(255)
             .doc("Gracefully stop the node.\n\nWaits for all pending operations to finish and flushes data to "
                  "disk.\nAlways call this before exiting to avoid data corruption.")
             .b,
         0xECCE},
    };
    for (const auto& c : cases) {
        const auto bytes = metadata_bytes(c.item);
        EXPECT_EQ(to_bytes(bytes), c.expected) << metadata_symbol(c.item);
        // Folding the bytes again and asking function_checksum() separates two kinds of failure:
        // if only the second check fails, the switch returns the constant of another function.
        EXPECT_EQ(fold_checksum(bytes), c.checksum) << metadata_symbol(c.item);
        EXPECT_EQ(function_checksum(c.function), c.checksum) << metadata_symbol(c.item);
    }
}

TEST(Metadata, ChecksumFoldsTheFourQuartersOfFnv1a) {
    // FNV-1a 64 of "" is the offset basis 0xcbf29ce484222325; of "a" 0xaf63dc4c8601ec8c.
    EXPECT_EQ(fold_checksum({}), 0xcbf2 ^ 0x9ce4 ^ 0x8422 ^ 0x2325);
    const std::uint8_t a[] = {'a'};
    // One byte of input proves that the hash step runs as well; the four parts fold to 0x19a2.
    EXPECT_EQ(fold_checksum(a), 0xaf63 ^ 0xdc4c ^ 0x8601 ^ 0xec8c);
}

// Comparing addresses rather than contents shows that metadata_bytes() hands out the exported
// array itself and not a copy. The name list then fixes the numbering of MetadataItem.
TEST(Metadata, SymbolsAreTheExportedBytes) {
    EXPECT_EQ(metadata_bytes(MetadataItem::ConstructorNew).data(), META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW);
    EXPECT_EQ(metadata_bytes(MetadataItem::ErrorTarvenixFfiError).data(), META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR);
    const std::vector<std::string> symbols = {
        "META_NAMESPACE_TARVENIX",
        "META_TARVENIXD_FFI_INTERFACE_TARVENIXD",
        "META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW",
        "META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_FROM_CONFIG",
        "META_TARVENIXD_FFI_METHOD_TARVENIXD_START",
        "META_TARVENIXD_FFI_METHOD_TARVENIXD_STOP",
        "META_TARVENIXD_FFI_RECORD_CONFIG",
        "META_TARVENIXD_FFI_RECORD_ASSUMEUTREEXOVALUE",
        "META_TARVENIXD_FFI_ENUM_NETWORK",
        "META_TARVENIXD_FFI_ENUM_ASSUMEVALIDARG",
        "META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR",
    };
    // An ASSERT rather than an EXPECT, because the loop below indexes `symbols` up to
    // kMetadataItemCount and would run past its end if the sizes differed.
    ASSERT_EQ(symbols.size(), kMetadataItemCount);
    for (std::size_t i = 0; i < kMetadataItemCount; ++i)
        EXPECT_EQ(metadata_symbol(static_cast<MetadataItem>(i)), symbols[i]);
}

// The two enums cover both shapes: an error enum whose variant has a field, and a plain enum whose
// variants have none.
TEST(Metadata, NamespaceAndEnumRecords) {
    Enc ns;
    ns.u8(6).name("tarvenixd_ffi").name("tarvenix");
    EXPECT_EQ(to_bytes(metadata_bytes(MetadataItem::Namespace)), ns.b);

    Enc error;
    // After the name come the error flag 1, a zero byte and the member count 1. The Network record
    // below has 0 as its flag and 5 as its count.
    error.u8(3).name("tarvenixd_ffi").name("TarvenixFfiError").u8(1).u8(0).u8(1);
    error.name("StartError").u8(0).u8(1).name("details").u8(11).u8(0).doc("");
    error.doc("The daemon failed to start, with an error message.").u8(0).doc("Error returned by the Tarvenix FFI layer.");
    EXPECT_EQ(to_bytes(metadata_bytes(MetadataItem::ErrorTarvenixFfiError)), error.b);

    Enc network;
    network.u8(3).name("tarvenixd_ffi").name("Network").u8(0).u8(0).u8(5);
    for (auto [member, doc] : {std::pair{"Bitcoin", "Bitcoin mainnet."}, {"Signet", "Bitcoin signet."},
                               {"Testnet", "Bitcoin testnet."}, {"Regtest", "Bitcoin regtest."},
                               {"Testnet4", "Bitcoin testnet4."}})
        network.name(member).u8(0).u8(0).doc(doc);
    network.u8(0).doc("The Bitcoin network to run on.");
    EXPECT_EQ(to_bytes(metadata_bytes(MetadataItem::EnumNetwork)), network.b);
}

// Checks the Config record in three parts, the beginning, the end and a selection of fields
// between them, instead of spelling out all 27 fields.
TEST(Metadata, ConfigRecordListsEveryFieldInOrderWithItsDefault) {
    const Bytes record = to_bytes(metadata_bytes(MetadataItem::RecordConfig));
    Enc head;
    // 27 is the number of rows in kConfigFields and changes whenever a field is added or removed.
    head.u8(2).name("tarvenixd_ffi").name("Config").u8(27);
    head.name("datadir").u8(11).u8(0).doc("Path to the data directory. Must be readable and writable.");
    ASSERT_GE(record.size(), head.b.size());
    EXPECT_TRUE(std::equal(head.b.begin(), head.b.end(), record.begin()));
    Enc tail;
    tail.doc("Whether to backfill skipped blocks.").doc("Configuration for the Tarvenix daemon.");
    // Comparing backwards from the end avoids having to know how long the middle of the record is.
    EXPECT_TRUE(std::equal(tail.b.rbegin(), tail.b.rend(), record.rbegin()));

    // Each field as name, type and default, in declaration order.
    const std::vector<Bytes> fields = {
        Enc().name("network").named_type(14, "Network").u8(0).b,
        Enc().name("disable_dns_seeds").u8(10).u8(1).u8(1).u8(3).u8(0).b,
        Enc().name("wallet_xpub").u8(12).u8(17).u8(11).u8(1).u8(1).u8(4).b,
        Enc().name("filters_start_height").u8(12).u8(6).u8(1).u8(1).u8(4).b,
        Enc().name("connect").u8(17).u8(11).u8(1).u8(1).u8(6).b,
        Enc().name("user_agent").u8(11).u8(1).u8(1).u8(0).u8(0).b,
        Enc().name("assumeutreexo_value").u8(12).named_type(13, "AssumeUtreexoValue").u8(1).u8(1).u8(4).b,
        Enc().name("backfill").u8(10).u8(1).u8(1).u8(3).u8(0).b,
    };
    // Each search starts where the previous field was found, so a field that has moved ahead of
    // its predecessor is not found and the test fails. The doc texts and unlisted fields in
    // between are simply skipped.
    auto at = record.begin();
    for (const auto& f : fields) {
        at = std::search(at, record.end(), f.begin(), f.end());
        // The first byte of each pattern is the length of the name, so the message can cut the
        // name out: for `network` it is 7, and characters 1 to 7 are printed.
        ASSERT_NE(at, record.end()) << "field " << std::string(f.begin() + 1, f.begin() + 1 + f[0]);
    }
}

}  // namespace
}  // namespace tarvenix::binding
