// Views rendered on their own, outside a page.
#pragma once

#include <string>

#include "html/html.hpp"

namespace vq::web {

// The HTML that `f` writes into a fresh builder.
template <class F>
std::string Render(F&& f) {
    html::Builder b;
    f(b);
    return b.Take();
}

}  // namespace vq::web
