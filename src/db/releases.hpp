#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::db {

class ReleaseQueries {
public:
};

}  // namespace vq::db
