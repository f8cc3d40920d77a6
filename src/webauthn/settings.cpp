#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "webauthn/webauthn.hpp"

namespace vq::webauthn {

Result<WebAuthn> ForOrigin(std::string_view publicOrigin, std::string_view ownerDisplayName) {
    auto url = boost::urls::parse_uri(publicOrigin);
    if (!url) {
        return Fail("parse public origin {}: {}", Quote(publicOrigin), url.error().message());
    }
    // host_address gives an IPv6 literal without its brackets; New refuses it like any
    // other address.
    return WebAuthn::New(Config{
        .RPID = std::string(url->host_address()),
        .RPDisplayName = std::string(ownerDisplayName) + "'s Vellumquire",
        .RPOrigins = {std::string(publicOrigin)},
    });
}

}  // namespace vq::webauthn
