// Shared pieces of the account settings and administration actions: their redirects, the
// numeric id field, and SSH public-key checking.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace vq::web {

// The SSH public-key types an account may register; DSA and every other type are refused.
inline constexpr std::array<std::string_view, 7> allowedSSHKeyTypes = {
    "ssh-rsa",
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

// The colour themes a browser may keep; "auto" is the default.
inline constexpr std::array<std::string_view, 3> themeValues = {"auto", "light", "dark"};

// The sign-in page that leads back to the settings page: "/login?next=%2Fsettings".
extern const std::string reauthURL;

// The form field as a signed 64-bit decimal; an unparsable form, an empty or missing field and
// any other text are errors.
Result<int64_t> formID(http::Request& r, std::string_view name);

// The OpenSSH SHA-256 fingerprint ("SHA256:" and unpadded base64) of an authorized-keys line:
// key type, base64 key blob, optional comment. Fails when the line does not hold a well-formed
// key of the type it names.
Result<std::string> sshKeyFingerprint(std::string_view line);

}  // namespace vq::web
