// Files whose bytes are compiled into the binary (see vq_embed in src/html/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <string_view>

namespace vq::embed {

struct File {
    std::string_view path;  // relative to the embedded tree's root, "/"-separated
    std::string_view data;
};

}  // namespace vq::embed
