// libFuzzer target for Markdown: Render with and without a link context, ToPlaintext, and the
// sanitiser on the raw input. Besides memory faults and slow inputs it checks that sanitised
// HTML is a fixed point: sanitising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "markdown/markdown.hpp"

using namespace vq::markdown;

namespace {

void checkFixedPoint(const std::string& clean) {
    if (Sanitize(clean) != clean) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A renderer that keeps no rendering: with a cache that fills, every input would leave
    // memory behind, and libFuzzer runs such an input again to look for a leak.
    static Renderer* renderer = new Renderer(0, 0);
    std::string_view input(reinterpret_cast<const char*>(data), size);

    checkFixedPoint(renderer->Render(input).Str());
    checkFixedPoint(renderer->Render(input, "", LinkContext{"repo", "main", "docs/guide"}).Str());
    checkFixedPoint(Sanitize(input));
    std::string plain = ToPlaintext(input);
    if (plain.size() > 0 && (plain.front() == ' ' || plain.back() == '\n')) std::abort();
    return 0;
}
