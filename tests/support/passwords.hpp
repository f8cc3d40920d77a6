// Password hashes for test accounts at Argon2id's lowest costs. The server verifies a stored
// hash with the costs the hash itself names, so a sign-in or an authenticated git request
// against one of these costs microseconds instead of a 64 MiB derivation; the tests make
// hundreds of them. Only the test code that links the password module includes this.
#pragma once

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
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
// stored hash then becomes CheapPasswordHash(password). Gives back init's result, with nothing
// printed when the directory was copied: the first call for a build of the server and a
// password keeps the directory it made beside the server as a seed, and later calls, in any
// test process, copy the seed. Init's full-cost hash and two processes are most of a small
// test's time.
inline ProcessResult InitDataDir(const std::string& data,
                                 const std::string& password = kAdminPassword) {
    namespace fs = std::filesystem;
    const fs::path server = Binary();
    const auto built =
        static_cast<uint64_t>(fs::last_write_time(server).time_since_epoch().count());
    const fs::path seed = server.parent_path() / "test-seeds" /
                          fmt::format("{:x}-{:x}-{:x}", built, fs::file_size(server),
                                      std::hash<std::string>{}(password));
    const auto copySeed = [&] {
        fs::copy(seed, data, fs::copy_options::recursive);
        return ProcessResult{.status = 0, .out = "", .err = ""};
    };
    if (fs::is_directory(seed)) return copySeed();

    // Made aside and renamed into place, so a seed another process sees is complete.
    const fs::path made = seed.string() + fmt::format(".{}", ::getpid());
    fs::create_directories(seed.parent_path());
    ProcessOptions options;
    options.env = {{"DATA_DIR", made.string()}, {"ADMIN_PASSWORD", password}};
    auto init = RunProcess({Binary(), "init"}, options);
    if (init.status != 0) {
        fs::remove_all(made);
        return init;
    }
    auto r =
        RunProcess({"sqlite3", "-cmd", ".timeout 5000", made.string() + "/vellumquire.db",
                    fmt::format("UPDATE users SET password_hash = '{}' WHERE username = 'admin'",
                                CheapPasswordHash(password))});
    if (r.status != 0) throw std::runtime_error("sqlite3: " + r.err);
    std::error_code lost;  // another process put its seed there first: either serves
    fs::rename(made, seed, lost);
    if (lost) fs::remove_all(made);
    copySeed();
    return init;
}

}  // namespace vq::testing
