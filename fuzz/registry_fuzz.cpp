// libFuzzer target for what a registry request hands the server before any lookup: the split
// of a /v2 path into image name, endpoint and reference, and the decoding of a pushed
// manifest's references. Besides memory faults it checks that the split loses no byte (name,
// marker and reference give back the path without its prefix and outer slashes) and that a
// decoded manifest lists its configuration before its layers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/registry.hpp"

using namespace vq::web;

namespace {

std::string_view trimmed(std::string_view path) {
    if (path.starts_with("/v2")) path.remove_prefix(3);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

void checkSplit(std::string_view path) {
    const auto split = splitRegistryPath(path);
    const std::string_view rest = trimmed(path);
    std::string rebuilt;
    switch (split.kind) {
        case RegistryKind::root:
            rebuilt = "";
            break;
        case RegistryKind::upload:
            // One slash after the marker is dropped, and the marker need not end a segment.
            rebuilt = split.name + "/blobs/uploads";
            if (rest != rebuilt + split.reference) rebuilt += "/";
            rebuilt += split.reference;
            break;
        case RegistryKind::blob:
            rebuilt = split.name + "/blobs/" + split.reference;
            break;
        case RegistryKind::manifest:
            rebuilt = split.name + "/manifests/" + split.reference;
            break;
        case RegistryKind::tags:
            if (!split.reference.empty()) std::abort();
            rebuilt = split.name + "/tags/list";
            break;
        case RegistryKind::unknown:
            if (rest.empty() || !split.name.empty()) std::abort();
            return;
    }
    if (rebuilt != rest) std::abort();
}

void checkManifest(std::string_view body) {
    auto refs = decodeManifestRefs(body);
    if (!refs) return;
    const auto blobs = refs->blobs();
    const size_t configs = refs->Config ? 1 : 0;
    if (blobs.size() != configs + refs->Layers.size()) std::abort();
    if (refs->Config && blobs.front() != *refs->Config) std::abort();
    if (refs->children() != refs->Manifests) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkSplit(input);
    checkSplit("/v2/" + std::string(input));
    checkManifest(input);
    return 0;
}
