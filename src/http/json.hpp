// JSON answers: compact, keys ascending, "<", ">" and "&" written as Unicode escapes so the
// text is safe inside HTML, and a closing line break.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "http/handler.hpp"

namespace vq::http {

// The JSON text of the value followed by a line break.
std::string EncodeJSON(const nlohmann::json& value);
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);

}  // namespace vq::http
