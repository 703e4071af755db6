// Arbitrary text as a descriptor, as a client hands one over: parsing and deriving a few
// indexes of each path either succeeds or fails with an error, and a parsed text with its
// checksum appended parses the same.
#include <cstdlib>
#include <string>

#include "bitcoin/descriptor_checksum.hpp"
#include "watch_only/descriptor/derivation.hpp"
#include "watch_only/descriptor/output_descriptor.hpp"

using namespace tarvenix;
using namespace tarvenix::watch_only::descriptor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = Descriptor::parse(text);
    const auto derived = derive_addresses_from_descriptor(text, 0x7ffffffe, 3);
    if (!parsed) {
        if (derived) std::abort();
        return 0;
    }
    if (derived && derived->size() != parsed->path_count() * (parsed->is_ranged() ? 3 : 1)) std::abort();
    if (text.find('#') == std::string::npos) {
        const auto with_checksum = bitcoin::add_descriptor_checksum(text);
        if (!with_checksum || !Descriptor::parse(*with_checksum)) std::abort();
    }
    return 0;
}
