// The help card at the foot of the CI history page: how to write the pipeline file, the
// variables and options a step gets, the badge snippet and the template download.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "db/repos.hpp"
#include "html/html.hpp"

namespace vq::web::views {

// A name and what it means, as the card lists it.
using CiDef = std::pair<std::string_view, std::string_view>;

extern const std::vector<CiDef> ciPredefinedVariables;
extern const std::vector<CiDef> ciStepOptions;
extern const std::vector<CiDef> ciArtifactTypes;

// A `dl` with each name in code and its description.
void ciDefList(html::Builder& b, std::span<const CiDef> defs);

// The collapsed help card, its badge snippet pointing at `repo`.
void ciHelp(html::Builder& b, const db::Repo& repo);

}  // namespace vq::web::views
