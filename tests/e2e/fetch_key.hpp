// A registered account's SSH key for the tests of fetches over SSH: made by ssh-keygen and
// stored for a new account of no rank, which may fetch every public repository.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "db/db.hpp"
#include "support/process.hpp"

namespace vq::e2e {

// Makes the key `dir`/id and registers it in the database of the data directory `data` for
// the new account `user`; the key's path.
inline std::string RegisteredKey(const std::string& dir, const std::string& data,
                                 const std::string& user) {
    const std::string key = dir + "/id";
    EXPECT_EQ(
        testing::RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    auto fingerprint = testing::RunProcess({"ssh-keygen", "-lf", key + ".pub"}).out;
    fingerprint = fingerprint.substr(fingerprint.find(' ') + 1);
    fingerprint.resize(fingerprint.find(' '));
    auto opened = db::Open(data + "/vellumquire.db");
    if (!opened) {
        ADD_FAILURE() << opened.error().Message();
        return key;
    }
    const auto ctx = Context::Background();
    auto id = (*opened)->CreateUser(ctx, user, std::nullopt, db::NowISO(), false, std::nullopt);
    if (!id) {
        ADD_FAILURE() << id.error().Message();
        return key;
    }
    EXPECT_TRUE((*opened)->CreateSSHKey(ctx, *id, "laptop", testing::ReadFile(key + ".pub"),
                                        fingerprint, db::NowISO()));
    return key;
}

// ssh's options for the server's SSH port `port` with `key`: from the loopback address `from`
// when one is given, and with a keep-alive every second when asked, never giving up on
// unanswered ones (an answer late on a loaded machine would end a row early).
inline std::vector<std::string> SshOptions(const std::string& key, int port, bool keepAlive = false,
                                           const std::string& from = "") {
    std::vector<std::string> options = {"-F", "/dev/null",
                                        "-i", key,
                                        "-p", std::to_string(port),
                                        "-o", "StrictHostKeyChecking=no",
                                        "-o", "UserKnownHostsFile=/dev/null",
                                        "-o", "IdentitiesOnly=yes",
                                        "-o", "BatchMode=yes",
                                        "-o", "LogLevel=ERROR"};
    if (keepAlive)
        options.insert(options.end(),
                       {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=100000"});
    if (!from.empty()) options.insert(options.end(), {"-o", "BindAddress=" + from});
    return options;
}

}  // namespace vq::e2e
