// Password hashes for test accounts at Argon2id's lowest costs. The server verifies a stored
// hash with the costs the hash itself names, so a sign-in or an authenticated git request
// against one of these costs microseconds instead of a 64 MiB derivation; the tests make
// hundreds of them. Only the test code that links the password module includes this.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "password/password.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace vq::testing {

inline std::string CheapPasswordHash(std::string_view password) {
    const std::string salt = "test salt 16 byt";
    const std::string key = password::idKey(password, salt, 1, 8, 1, 32).value();
    using base64::Alphabet, base64::Padding;
    return fmt::format("$argon2id$v=19$m=8,t=1,p=1${}${}",
                       base64::Encode(salt, Alphabet::Standard, Padding::Raw),
                       base64::Encode(key, Alphabet::Standard, Padding::Raw));
}

// `vellumquire init` on the data directory `data` with `password` for the administrator, whose
// stored hash then becomes CheapPasswordHash(password). Gives back what init printed.
inline ProcessResult InitDataDir(const std::string& data,
                                 const std::string& password = kAdminPassword) {
    ProcessOptions options;
    options.env = {{"DATA_DIR", data}, {"ADMIN_PASSWORD", password}};
    auto init = RunProcess({Binary(), "init"}, options);
    if (init.status != 0) return init;
    auto r =
        RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db",
                    fmt::format("UPDATE users SET password_hash = '{}' WHERE username = 'admin'",
                                CheapPasswordHash(password))});
    if (r.status != 0) throw std::runtime_error("sqlite3: " + r.err);
    return init;
}

}  // namespace vq::testing
