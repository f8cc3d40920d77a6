// libFuzzer target for the pipeline file: decoding, the structural checks and validation.
// Besides memory faults and escaping exceptions it checks what runs rely on: a parsed file
// has an image and named steps, VariableOrder names each declared variable exactly once, and
// every cache entry has a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "ci/pipeline.hpp"

using namespace vq::ci;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto cfg = ParseCiConfig(input);
    if (!cfg) {
        if (cfg.error().Message().empty()) std::abort();
        return 0;
    }
    if (cfg->Image.empty() || cfg->Steps.empty()) std::abort();
    for (const auto& s : cfg->Steps) {
        if (s.Name.empty()) std::abort();
    }
    for (const auto& c : cfg->Cache) {
        if (c.Path.empty() || c.MaxSize < 0) std::abort();
    }
    std::set<std::string> seen(cfg->VariableOrder.begin(), cfg->VariableOrder.end());
    if (seen.size() != cfg->VariableOrder.size() || seen.size() != cfg->Variables.size())
        std::abort();
    for (const auto& name : seen) {
        if (!cfg->Variables.count(name)) std::abort();
    }
    (void)ValidateCiConfig(*cfg);
    for (const auto& c : cfg->Cache) (void)formatBytes(c.MaxSize);
    return 0;
}
