// The server with SSH on a data directory of its own, for tests that push over both transports.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq::testing {

// The server with SSH on a data directory of its own, the administrator signed in in a
// browser and holding a key for git over SSH. Repositories put in repos before `serve` are
// registered at start-up.
class Site {
public:
    Site() {
        data = dir / "data";
        auto init = InitDataDir(data);
        EXPECT_EQ(init.status, 0) << init.err;
        key = dir / "id";
        EXPECT_EQ(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
        ssh = "ssh -i " + key +
              " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
              "-o LogLevel=ERROR";
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }

    // `extra` adds to the server's environment or replaces what it sets.
    void serve(const std::map<std::string, std::optional<std::string>>& extra = {}) {
        if (server) server->Stop();
        std::map<std::string, std::optional<std::string>> env = {
            {"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}, {"SSH_DISABLED", std::nullopt}};
        env["SSH_PORT"] = sshPort.empty() ? "{free}" : sshPort;
        for (const auto& [name, value] : extra) env[name] = value;
        server = std::make_unique<ServerProcess>(Binary(), ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
        sshPort = server->Env("SSH_PORT");
        admin = std::make_unique<CookieClient>(server->URL(""));
        ASSERT_EQ(
            admin->Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
            302);
        if (keyAdded) return;
        auto added = admin->Post("/settings/ssh-keys",
                                 {{"name", "laptop"}, {"public_key", ReadFile(key + ".pub")}});
        ASSERT_EQ(added.status, 302);
        keyAdded = true;
    }

    std::string httpRemote(const std::string& name) const {
        return fmt::format("http://admin:s3cret%20pass@127.0.0.1:{}/{}", server->Port(), name);
    }
    std::string sshRemote(const std::string& name) const {
        return fmt::format("ssh://git@127.0.0.1:{}/{}.git", sshPort, name);
    }
    GitEnv gitEnv() const { return {{"GIT_SSH_COMMAND", ssh}}; }

    TempDir dir;
    std::string data, key, ssh, sshPort;
    bool keyAdded = false;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> admin;
};

}  // namespace vq::testing
