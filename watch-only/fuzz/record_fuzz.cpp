// Arbitrary bytes as stored wallet records: a record that reads back is written again in its
// one compact form, which reads back to the same record.
#include <cstdlib>
#include <string_view>

#include "watch_only/kv_database.hpp"

using namespace tarvenix;
using namespace tarvenix::watch_only;

namespace {

template <class Read>
void round_trip(std::string_view text, Read read) {
    const auto value = read(text);
    if (!value) return;
    const auto again = read(to_json(*value));
    if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, cached_address_from_json);
    round_trip(text, cached_transaction_from_json);
    round_trip(text, stats_from_json);
    round_trip(text, descriptors_from_json);
    return 0;
}
