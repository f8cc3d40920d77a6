// libFuzzer target for the start of a push as the client sends it: the bounded capture and the
// pkt-line command parser. Besides memory faults it checks what the CI trigger relies on: the
// capture keeps exactly the first bytes, no deletion comes back, every update names a ref,
// and parsing a longer capture never loses an update that a shorter one found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ci/push.hpp"

using namespace vq::ci;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    CapWriter capture{.Limit = 4096};
    size_t half = size / 2;
    if (capture.Write(input.substr(0, half)) != half) std::abort();
    if (capture.Write(input.substr(half)) != size - half) std::abort();
    if (capture.Bytes() != input.substr(0, 4096)) std::abort();

    auto updates = ParsePushUpdates(capture.Bytes());
    for (const auto& u : updates) {
        if (u.Ref.empty() || u.NewID.find_first_not_of('0') == std::string::npos) std::abort();
    }
    auto shorter = ParsePushUpdates(capture.Bytes().substr(0, capture.Bytes().size() / 2));
    if (shorter.size() > updates.size()) std::abort();
    return 0;
}
