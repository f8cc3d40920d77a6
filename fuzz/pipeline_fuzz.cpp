// libFuzzer target for the pipeline file: decoding, the structural checks and validation.
// Besides memory faults and escaping exceptions it checks what runs rely on: a parsed file
// has an image and named steps, VariableOrder names each declared variable exactly once, and
// every cache entry has a path.
//
// Hostile files are large and deep (a key of 200,000 dotted parts, thousands of nested
// brackets), far beyond what mutations of a small input reach. So an input may repeat a piece
// of itself: the byte 0x01, a count byte c, the piece, and 0x01 again stand for the piece
// 2^(c % 20) times, the whole text stopping a little past the parser's size bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ci/pipeline.hpp"

using namespace vq::ci;

namespace {

constexpr char kRepeat = '\x01';
constexpr size_t kMaxText = maxPipelineBytes + 4096;

std::string expand(std::string_view input) {
    std::string out;
    while (!input.empty() && out.size() < kMaxText) {
        auto mark = input.find(kRepeat);
        out += input.substr(0, mark);
        if (mark == std::string_view::npos || mark + 1 >= input.size()) break;
        const auto count = size_t{1} << (static_cast<unsigned char>(input[mark + 1]) % 20);
        input.remove_prefix(mark + 2);
        auto end = input.find(kRepeat);
        const std::string_view piece = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        for (size_t i = 0; i < count && !piece.empty() && out.size() < kMaxText; ++i) out += piece;
    }
    if (out.size() > kMaxText) out.resize(kMaxText);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = expand(std::string_view(reinterpret_cast<const char*>(data), size));
    auto cfg = ParseCiConfig(text);
    if (!cfg) {
        if (cfg.error().Message().empty()) std::abort();
        return 0;
    }
    if (text.size() > maxPipelineBytes) std::abort();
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
