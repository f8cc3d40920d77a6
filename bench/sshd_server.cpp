// The server side of bench/ssh_clone.sh: this SSH server on a data directory the script
// prepared (host key, repos/big.git), with one administrator key registered.
//   vq_sshd_bench DATA_DIR PUBLIC_KEY_FILE FINGERPRINT
// Prints the port it listens on and serves until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "sshd/server.hpp"

namespace {

int Report(const vq::Error& err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vq_sshd_bench DATA_DIR PUBLIC_KEY_FILE FINGERPRINT\n");
        return 2;
    }
    vq::config::Config cfg;
    cfg.DataDir = argv[1];
    cfg.SSHHostKeyPath = cfg.DataDir + "/ssh_host_ed25519_key";
    cfg.SSHPort = 0;
    cfg.MaxConcurrentArchives = 1;
    std::ifstream keyFile(argv[2]);
    std::stringstream publicKey;
    publicKey << keyFile.rdbuf();

    auto ctx = vq::Context::Background();
    auto opened = vq::db::Open(cfg.DBPath());
    if (!opened) return Report(opened.error());
    auto& db = **opened;
    auto user = db.CreateUser(ctx, "admin", std::nullopt, vq::db::NowISO(), false, std::nullopt);
    if (!user) return Report(user.error());
    if (auto r = db.CreateSSHKey(ctx, *user, "bench", publicKey.str(), argv[3], vq::db::NowISO());
        !r) {
        return Report(r.error());
    }
    if (auto r = db.CreateRepo(ctx, "big", std::nullopt, false, "main", vq::db::NowISO()); !r) {
        return Report(r.error());
    }

    auto git = vq::gitcmd::New(cfg);
    vq::sshd::Server server(cfg, db, *git);
    server.OnPush = [&](int64_t, const std::string& repo, std::string_view) {
        git->InvalidateRefCache(repo);
    };
    if (auto r = server.Listen(); !r) return Report(r.error());
    std::thread serving([&] { (void)server.Serve(); });
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    (void)server.Close();
    serving.join();
    return 0;
}
