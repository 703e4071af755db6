/*
 * Builds, at compile time, the byte records that describe the `tarvenixd_ffi` interface: a
 * namespace, an object with two constructors and two methods, two records and three enums. Type,
 * Field and Member tables go through Builder into a fixed buffer, shrink() cuts each buffer to its
 * used length, and the results become data symbols with C names. kEntries lists those symbols in
 * MetadataItem order for the lookup functions at the end, and four checksums are folded from the
 * constructor and method records. The field tables must keep the same order as the reads in
 * records.cpp, because the values read there carry no field names.
 */
#include "binding/metadata.hpp"

#include <array>
#include <stdexcept>

namespace tarvenix::binding {
namespace {

// Written into each record and in front of each named type, so changing it alters all the exported
// bytes and the four checksums.
constexpr std::string_view kModule = "tarvenixd_ffi";
constexpr std::string_view kObject = "Tarvenixd";

// A type as the description records write it: a code, then an inner type, a named type of
// the module, or a success and an error type.
struct Type {
    // The code decides which of the other members must be set: Optional and List need `inner`,
    // Result needs `inner` and `error`, and Record, Enum and Object need `name`. Builder::type()
    // dereferences the pointers without testing them.
    std::uint8_t code;
    const Type* inner = nullptr;
    std::string_view name = {};
    const Type* error = nullptr;
};

namespace code {
// These values go into the records as they stand, and the hand-written expectations in
// metadata_test.cpp repeat them as plain numbers.
inline constexpr std::uint8_t U32 = 2, U64 = 3, I32 = 6, Bool = 10, String = 11, Optional = 12, Record = 13,
                              Enum = 14, Object = 16, List = 17, Result = 23, Nothing = 255;
}  // namespace code

constexpr Type kU32{code::U32};
constexpr Type kU64{code::U64};
constexpr Type kI32{code::I32};
constexpr Type kBool{code::Bool};
constexpr Type kString{code::String};
constexpr Type kNothing{code::Nothing};
// Nested types point at other constants, which works in a constant expression because
// namespace-scope objects have static storage. An optional list of strings, kOptStrings, encodes
// as 12, 17, 11.
constexpr Type kOptString{code::Optional, &kString};
constexpr Type kOptI32{code::Optional, &kI32};
constexpr Type kStrings{code::List, &kString};
constexpr Type kOptStrings{code::Optional, &kStrings};
constexpr Type kNetwork{code::Enum, nullptr, "Network"};
constexpr Type kAssumeValidArg{code::Enum, nullptr, "AssumeValidArg"};
constexpr Type kUtreexoValue{code::Record, nullptr, "AssumeUtreexoValue"};
constexpr Type kOptUtreexoValue{code::Optional, &kUtreexoValue};
constexpr Type kConfig{code::Record, nullptr, "Config"};
constexpr Type kFfiError{code::Enum, nullptr, "TarvenixFfiError"};
constexpr Type kTarvenixd{code::Object, nullptr, kObject};
// A success value of Nothing with an error type encodes as 23, 255, then 14 with the module name
// and `TarvenixFfiError`.
constexpr Type kStartResult{code::Result, &kNothing, {}, &kFfiError};

// Nothing checks a default against the type of its field. The tables below pair False with Bool,
// Absent with Optional types, EmptyList with a list and EmptyString with a string, and new rows
// have to keep to that.
enum class Default : std::uint8_t { None, False, Absent, EmptyList, EmptyString };

// `type` must not be null, since it is dereferenced for every row. `doc` reaches the output only
// through Builder::fields(); function() leaves it out for arguments.
struct Field {
    std::string_view name;
    const Type* type;
    Default default_value;
    std::string_view doc;
};

// One enum variant. An empty `fields` span means a variant without data and still produces a field
// count of zero.
struct Member {
    std::string_view name;
    std::span<const Field> fields;
    std::string_view doc;
};

// Builds one record in a buffer large enough for any of them; a record that would not fit,
// or a name or count beyond one byte, stops the build.
class Builder {
public:
    // Working space only: shrink() drops whatever lies beyond `size`, so the unused part never
    // reaches an exported symbol.
    std::array<std::uint8_t, 4096> bytes{};
    // Both the next write position and, once the record is complete, the length of the exported
    // array.
    std::size_t size = 0;

    // Takes a size_t rather than a byte so that an oversized length is caught here instead of
    // being cut down silently: a 256-character name would otherwise be written with length 0.
    // During constant evaluation the throw is a compile error.
    constexpr Builder& byte(std::size_t b) {
        if (b > 0xff || size == bytes.size()) throw std::length_error("description record overflow");
        bytes[size++] = static_cast<std::uint8_t>(b);
        return *this;
    }
    constexpr Builder& raw(std::string_view s) {
        // The cast to an unsigned byte matters where char is signed. A character such as 0xC3
        // would otherwise turn into a huge size_t and trip the range check in byte().
        for (char c : s) byte(static_cast<std::uint8_t>(c));
        return *this;
    }
    // One length byte followed by the text without a terminator, so `new` becomes 3, 'n', 'e',
    // 'w'.
    constexpr Builder& name(std::string_view s) { return byte(s.size()).raw(s); }
    // Doc texts may exceed 255 characters, so their length takes two bytes, low byte first: 300 is
    // 0x012C and is written as 0x2C, 0x01. This is the opposite byte order to the numbers in
    // records.cpp.
    constexpr Builder& doc(std::string_view s) {
        if (s.size() > 0xffff) throw std::length_error("doc text too long");
        return byte(s.size() & 0xff).byte(s.size() >> 8).raw(s);
    }
    // Writes the code and then recurses into the parts that code requires. kNetwork gives 14, then
    // 13 and `tarvenixd_ffi`, then 7 and `Network`. Codes without a case, such as U32 or Nothing,
    // end after the single byte, so a new compound code needs its own case here.
    constexpr Builder& type(const Type& t) {
        byte(t.code);
        switch (t.code) {
            case code::Optional:
            case code::List:
                return type(*t.inner);
            case code::Record:
            case code::Enum:
            case code::Object:
                return name(kModule).name(t.name);
            case code::Result:
                return type(*t.inner).type(*t.error);
            default:
                return *this;
        }
    }
    // A field without a default costs one zero byte. Otherwise the bytes 1, 1 come first and then
    // the literal: False is 1, 1, 3, 0 and Absent is 1, 1, 4.
    constexpr Builder& default_value(Default d) {
        if (d == Default::None) return byte(0);
        byte(1).byte(1);  // a literal follows
        switch (d) {
            case Default::False:
                return byte(3).byte(0);
            case Default::Absent:
                return byte(4);
            case Default::EmptyList:
                return byte(6);
            // Only EmptyString arrives here, because None has already returned above. A new
            // Default value would also land here unless it gets its own case.
            default:
                return byte(0).name("");
        }
    }
    // The count takes one byte, which limits a record or variant to 255 fields. Each row is
    // written as name, type, default and doc, in table order.
    constexpr Builder& fields(std::span<const Field> list) {
        byte(list.size());
        for (const Field& f : list) name(f.name).type(*f.type).default_value(f.default_value).doc(f.doc);
        return *this;
    }
};

// Constructors and methods share this layout and differ only in the kind byte. Arguments are
// written as name, type and default with no doc, which is why this loop does not call fields().
constexpr Builder function(std::uint8_t kind, std::string_view fn, std::span<const Field> args, const Type& result,
                           std::string_view doc) {
    Builder b;
    b.byte(kind).name(kModule).name(kObject).name(fn).byte(0).byte(args.size());
    for (const Field& a : args) b.name(a.name).type(*a.type).default_value(a.default_value);
    b.type(result).doc(doc);
    return b;
}
constexpr std::uint8_t kConstructor = 7, kMethod = 1;

constexpr Builder record(std::string_view type_name, std::span<const Field> fields, std::string_view doc) {
    Builder b;
    b.byte(2).name(kModule).name(type_name).fields(fields).doc(doc);
    return b;
}

// Plain enums and error enums both have kind 3 and are told apart by the flag after the name.
// Members keep their table order, and each one carries its own field list and doc before the doc
// of the whole enum.
constexpr Builder enumeration(std::string_view type_name, bool is_error, std::span<const Member> members,
                              std::string_view doc) {
    Builder b;
    b.byte(3).name(kModule).name(type_name).byte(is_error ? 1 : 0).byte(0).byte(members.size());
    for (const Member& m : members) b.name(m.name).byte(0).fields(m.fields).doc(m.doc);
    b.byte(0).doc(doc);
    return b;
}

// N has to be a template argument because it fixes the array type, so callers pass the `size` of a
// constexpr Builder. An N above the buffer size would index out of range, which constant
// evaluation rejects.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> shrink(const Builder& b) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = b.bytes[i];
    return out;
}

constexpr Builder kNamespace = [] {
    Builder b;
    b.byte(6).name(kModule).name("tarvenix");
    return b;
}();

constexpr Builder kInterface = [] {
    Builder b;
    b.byte(4).name(kModule).name(kObject).doc(
        "A Tarvenix node instance.\n\nWraps the daemon and the async task runtime it runs on. Create it with\n"
        "`new` for the default configuration or `from_config` for custom settings,\ncall `start` to begin "
        "syncing, and call `stop` before the app exits.");
    return b;
}();

// The result type is the object itself, so failure is not part of the described signature; of the
// four functions, only `start` has a Result type.
constexpr Builder kNew = function(kConstructor, "new", {}, kTarvenixd,
                                  "Create a new Tarvenix node with default configuration.\n\n"
                                  "Uses Bitcoin mainnet and the `$HOME/.tarvenix` data directory.\n"
                                  "Falls back to the system temp directory if `$HOME` is not set.");

constexpr Field kFromConfigArgs[] = {{"config", &kConfig, Default::None, {}}};
constexpr Builder kFromConfig = function(kConstructor, "from_config", kFromConfigArgs, kTarvenixd,
                                         "Create a new Tarvenix node with the given configuration.");

constexpr Builder kStart =
    function(kMethod, "start", {}, kStartResult,
             "Start the node.\n\nBegins syncing the blockchain, serving the Electrum and JSON-RPC\n"
             "interfaces, and watching configured wallets. Returns an error if\n"
             "the data directory is not writable or initialization fails.");

constexpr Builder kStop = function(kMethod, "stop", {}, kNothing,
                                   "Gracefully stop the node.\n\nWaits for all pending operations to finish and "
                                   "flushes data to disk.\nAlways call this before exiting to avoid data corruption.");

// Row order is part of the binary contract: Reader::read(Config&) in records.cpp takes the values
// in exactly this order and sees no names. Adding, removing or moving a row needs the same change
// there. It also changes the count byte, now 27, which the tests expect.
constexpr Field kConfigFields[] = {
    {"datadir", &kString, Default::None, "Path to the data directory. Must be readable and writable."},
    {"network", &kNetwork, Default::None, "The Bitcoin network to run on."},
    {"disable_dns_seeds", &kBool, Default::False, "Disable DNS seed nodes for peer discovery."},
    {"assume_valid", &kAssumeValidArg, Default::None, "Which blocks are assumed to have valid scripts."},
    {"wallet_xpub", &kOptStrings, Default::Absent, "SLIP-132-encoded extended public keys to watch."},
    {"wallet_descriptor", &kOptStrings, Default::Absent, "Output descriptors to watch."},
    {"config_file", &kOptString, Default::Absent, "Path to a TOML configuration file."},
    {"proxy", &kOptString, Default::Absent, "SOCKS5 proxy for outgoing connections."},
    {"cfilters", &kBool, Default::False, "Whether to build compact block filters."},
    {"filters_start_height", &kOptI32, Default::Absent, "Block height to start downloading compact filters from."},
    {"zmq_address", &kOptString, Default::Absent, "ZMQ server address (requires zmq-server feature)."},
    {"connect", &kStrings, Default::EmptyList, "Nodes to connect to exclusively."},
    {"json_rpc_address", &kOptString, Default::Absent, "JSON-RPC server address (requires json-rpc feature)."},
    {"log_to_stdout", &kBool, Default::False, "Whether to write logs to stdout."},
    {"log_to_file", &kBool, Default::False, "Whether to write logs to a file."},
    {"assume_utreexo", &kBool, Default::False, "Enable assume-utreexo mode."},
    {"debug", &kBool, Default::False, "Enable debug logging."},
    {"user_agent", &kString, Default::EmptyString, "User agent string advertised to peers."},
    {"assumeutreexo_value", &kOptUtreexoValue, Default::Absent,
     "Custom Utreexo accumulator state for assume-utreexo."},
    {"electrum_address", &kOptString, Default::Absent, "Electrum server address."},
    {"enable_electrum_tls", &kBool, Default::False, "Whether to enable the Electrum TLS server."},
    {"electrum_address_tls", &kOptString, Default::Absent, "Electrum TLS server address."},
    {"tls_key_path", &kOptString, Default::Absent, "Path to the TLS private key file."},
    {"tls_cert_path", &kOptString, Default::Absent, "Path to the TLS certificate file."},
    {"generate_cert", &kBool, Default::False, "Whether to generate a self-signed TLS certificate."},
    {"allow_v1_fallback", &kBool, Default::False, "Whether to allow v1 transport fallback."},
    {"backfill", &kBool, Default::False, "Whether to backfill skipped blocks."},
};
constexpr Builder kConfigRecord = record("Config", kConfigFields, "Configuration for the Tarvenix daemon.");

// Same contract as the Config table: Reader::read(AssumeUtreexoValue&) reads block_hash, height,
// roots and leaves in this order. Here height is a 32-bit number and leaves a 64-bit one.
constexpr Field kUtreexoValueFields[] = {
    {"block_hash", &kString, Default::None, "The block hash at which this accumulator state is valid."},
    {"height", &kU32, Default::None, "The block height at which this accumulator state is valid."},
    {"roots", &kStrings, Default::None, "The Utreexo accumulator roots at this block, as hex strings."},
    {"leaves", &kU64, Default::None, "The number of leaves in the Utreexo accumulator at this block."},
};
constexpr Builder kUtreexoValueRecord =
    record("AssumeUtreexoValue", kUtreexoValueFields, "A pre-computed Utreexo accumulator state.");

// Five variants, matching the range 1 to 5 that Reader::read(Network&) accepts. A sixth row would
// need that upper limit raised as well.
constexpr Member kNetworkMembers[] = {
    {"Bitcoin", {}, "Bitcoin mainnet."}, {"Signet", {}, "Bitcoin signet."},     {"Testnet", {}, "Bitcoin testnet."},
    {"Regtest", {}, "Bitcoin regtest."}, {"Testnet4", {}, "Bitcoin testnet4."},
};
constexpr Builder kNetworkEnum = enumeration("Network", false, kNetworkMembers, "The Bitcoin network to run on.");

constexpr Field kUserInputFields[] = {{"block_hash", &kString, Default::None, {}}};
// Only UserInput has a field, and the reader accordingly takes a string after the variant number
// for that kind alone. The upper limit of 3 in the reader follows the number of rows here.
constexpr Member kAssumeValidMembers[] = {
    {"Disabled", {}, "Validate all scripts from genesis."},
    {"Hardcoded", {}, "Use Tarvenix's hard-coded block hash."},
    {"UserInput", kUserInputFields, "Use a user-provided block hash (64-character hex string)."},
};
constexpr Builder kAssumeValidEnum = enumeration("AssumeValidArg", false, kAssumeValidMembers,
                                                 "Configures the assume-valid behavior for script validation.");

constexpr Field kStartErrorFields[] = {{"details", &kString, Default::None, {}}};
// write_start_error() in records.cpp produces the value for this variant: the number 1, then
// `details` as a string with its length in front.
constexpr Member kFfiErrorMembers[] = {
    {"StartError", kStartErrorFields, "The daemon failed to start, with an error message."},
};
constexpr Builder kFfiErrorEnum =
    enumeration("TarvenixFfiError", true, kFfiErrorMembers, "Error returned by the Tarvenix FFI layer.");

}  // namespace

// The exported symbols are the constant records themselves, so the checksums below are
// folded from exactly the bytes a host reads.
#define TVX_EXPORT_RECORD(symbol, builder)                                                  \
    extern "C" [[gnu::visibility("default")]] constexpr std::array<std::uint8_t, builder.size> \
        symbol = shrink<builder.size>(builder)

// In the macro above, extern "C" does two jobs: it keeps the namespace out of the symbol name, and
// it gives the constant external linkage, which a const object at namespace scope would otherwise
// lack. The visibility attribute keeps the symbol exported even if the library is built with
// hidden visibility by default.
TVX_EXPORT_RECORD(META_NAMESPACE_TARVENIX, kNamespace);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_INTERFACE_TARVENIXD, kInterface);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW, kNew);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_FROM_CONFIG, kFromConfig);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_METHOD_TARVENIXD_START, kStart);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_METHOD_TARVENIXD_STOP, kStop);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_RECORD_CONFIG, kConfigRecord);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_RECORD_ASSUMEUTREEXOVALUE, kUtreexoValueRecord);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_ENUM_NETWORK, kNetworkEnum);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_ENUM_ASSUMEVALIDARG, kAssumeValidEnum);
TVX_EXPORT_RECORD(META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR, kFfiErrorEnum);

#undef TVX_EXPORT_RECORD

namespace {

// Holds views only; the bytes belong to the exported arrays, which live as long as the program.
struct Entry {
    std::string_view symbol;
    std::span<const std::uint8_t> bytes;
};

// Takes the name and the bytes from one token, so an entry cannot pair a symbol's name with the
// data of another.
#define TVX_ENTRY(symbol) Entry{#symbol, symbol}
// The position in this array is the numeric value of the MetadataItem, so the order must follow
// that enum. Too many entries fail to compile, but too few would leave empty ones at the end.
constexpr std::array<Entry, kMetadataItemCount> kEntries = {
    TVX_ENTRY(META_NAMESPACE_TARVENIX),
    TVX_ENTRY(META_TARVENIXD_FFI_INTERFACE_TARVENIXD),
    TVX_ENTRY(META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW),
    TVX_ENTRY(META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_FROM_CONFIG),
    TVX_ENTRY(META_TARVENIXD_FFI_METHOD_TARVENIXD_START),
    TVX_ENTRY(META_TARVENIXD_FFI_METHOD_TARVENIXD_STOP),
    TVX_ENTRY(META_TARVENIXD_FFI_RECORD_CONFIG),
    TVX_ENTRY(META_TARVENIXD_FFI_RECORD_ASSUMEUTREEXOVALUE),
    TVX_ENTRY(META_TARVENIXD_FFI_ENUM_NETWORK),
    TVX_ENTRY(META_TARVENIXD_FFI_ENUM_ASSUMEVALIDARG),
    TVX_ENTRY(META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR),
};
#undef TVX_ENTRY

// Evaluated at compile time from the full record, doc text included. Rewording a doc string of a
// constructor or method therefore changes the folded bytes, and the value expected in
// metadata_test.cpp has to be updated with it.
constexpr std::uint16_t kChecksumNew = fold_checksum(META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW);
constexpr std::uint16_t kChecksumFromConfig = fold_checksum(META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_FROM_CONFIG);
constexpr std::uint16_t kChecksumStart = fold_checksum(META_TARVENIXD_FFI_METHOD_TARVENIXD_START);
constexpr std::uint16_t kChecksumStop = fold_checksum(META_TARVENIXD_FFI_METHOD_TARVENIXD_STOP);

}  // namespace

// at() throws std::out_of_range for a value cast from outside the table, where operator[] would be
// undefined behaviour.
std::string_view metadata_symbol(MetadataItem item) { return kEntries.at(static_cast<std::size_t>(item)).symbol; }

std::span<const std::uint8_t> metadata_bytes(MetadataItem item) {
    return kEntries.at(static_cast<std::size_t>(item)).bytes;
}

std::uint16_t function_checksum(FunctionItem function) {
    switch (function) {
        case FunctionItem::New:
            return kChecksumNew;
        case FunctionItem::FromConfig:
            return kChecksumFromConfig;
        case FunctionItem::Start:
            return kChecksumStart;
        case FunctionItem::Stop:
            return kChecksumStop;
    }
    // Reached only by a value that is none of the four enumerators. The switch has no default
    // label, so compilers can warn when a new enumerator is not handled.
    return 0;
}

}  // namespace tarvenix::binding
