// libFuzzer target for reading a patch's mail header: the line scan of ExtractPatchMeta, the
// From parser, the "[PATCH]" tag and RFC 2047 decoding, and the measure of its binary hunks.
// Besides memory faults it checks the promises callers rely on: text without an encoded word
// comes back unchanged, the tag strip only ever removes a prefix, and a patch without a binary
// hunk declares nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gitcmd/patch_binary.hpp"
#include "gitcmd/patch_meta.hpp"

using namespace vq::gitcmd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto meta = ExtractPatchMeta(input);
    auto message = PatchCommitMessage(input);
    if (message.compare(0, meta.Subject.size(), meta.Subject) != 0) std::abort();
    if (meta.Body.empty() != (message == meta.Subject)) std::abort();

    auto decoded = decodeWords(input);
    if (input.find("=?") == std::string_view::npos && decoded != input) std::abort();

    auto stripped = stripPatchTag(input);
    if (stripped.size() > input.size() ||
        input.substr(input.size() - stripped.size()) != stripped) {
        std::abort();
    }

    auto [name, address] = parseFrom(input);
    if (address.size() > input.size()) std::abort();

    const int64_t binary = BinaryPatchBytes(input);
    if (binary < 0) std::abort();
    if (input.find("GIT binary patch") == std::string_view::npos && binary != 0) std::abort();
    return 0;
}
