#include "http/json.hpp"

namespace vq::http {

std::string EncodeJSON(const nlohmann::json& value) {
    auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // These bytes occur only inside strings in JSON text, so replacing them everywhere is safe.
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    out += '\n';
    return out;
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    try {
        (void)w.Write(EncodeJSON(value));
    } catch (const nlohmann::json::exception&) {
        // The status is out; an unencodable value leaves the body empty.
    }
}

}  // namespace vq::http
