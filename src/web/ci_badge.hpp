// The CI status badge: a small SVG of the newest run's status for a public repository's README.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vq::web {

// Fill colour of the message box by message; any other message is grey.
extern const std::map<std::string, std::string, std::less<>> ciBadgeColors;

// The badge reading "pipeline" and `message`, sized for its length.
std::string ciBadgeSVG(std::string_view message);

}  // namespace vq::web
