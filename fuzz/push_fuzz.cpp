// libFuzzer target for the start of a push as the client sends it: the command-list capture and
// the pkt-line command parser. Besides memory faults it checks what the CI trigger relies on:
// the capture keeps a start of the input and loses no command the input holds within its
// limit, no deletion comes back, every update names a ref, and parsing a longer capture never
// loses an update that a shorter one found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ci/push.hpp"
#include "gitcmd/capture.hpp"

using namespace vq::ci;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    vq::gitcmd::CapWriter capture(4096);
    size_t half = size / 2;
    if (capture.Write(input.substr(0, half)) != half) std::abort();
    if (capture.Write(input.substr(half)) != size - half) std::abort();
    if (!input.starts_with(capture.Bytes()) || capture.Bytes().size() > 4096) std::abort();

    auto updates = ParsePushUpdates(capture.Bytes());
    auto direct = ParsePushUpdates(input.substr(0, 4096));
    if (updates.size() != direct.size()) std::abort();
    for (const auto& u : updates) {
        if (u.Ref.empty() || u.NewID.find_first_not_of('0') == std::string::npos) std::abort();
    }
    auto shorter = ParsePushUpdates(capture.Bytes().substr(0, capture.Bytes().size() / 2));
    if (shorter.size() > updates.size()) std::abort();
    return 0;
}
