// The running binary as a container registry: accounts and repositories made in its database,
// requests sent with curl, and the files of its registry directory.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace vq::registry_testing {

using testing::Answer;
using testing::Fetch;
using testing::ServerProcess;
using testing::TempDir;

inline const std::string kAdmin = "admin:admin pass 1";
inline const std::string kAlice = "alice:alice pass 1";
inline const std::string kPending = "pete:pete pass 1";

inline std::string sha256Digest(std::string_view bytes) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
    return "sha256:" + HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

// A manifest naming a configuration and layers, with or without its own media type.
inline std::string imageManifest(const std::string& config, const std::vector<std::string>& layers,
                                 bool withMediaType = true) {
    std::string text = "{\"schemaVersion\":2,";
    if (withMediaType) text += "\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",";
    text += "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
            config + "\",\"size\":2},\"layers\":[";
    for (size_t i = 0; i < layers.size(); ++i) {
        if (i > 0) text += ",";
        text += "{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"" +
                layers[i] + "\",\"size\":1}";
    }
    return text + "]}";
}

inline std::string indexManifest(const std::vector<std::string>& children) {
    std::string text =
        "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
        "\"manifests\":[";
    for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) text += ",";
        text += "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                children[i] + "\",\"size\":1}";
    }
    return text + "]}";
}

class RegistryTest : public ::testing::Test {
protected:
    // Starts the binary on the fixture's data directory (kept across restarts), with the
    // accounts admin, alice and the pending pete, and the repositories project (public) and
    // secret (private).
    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        env.try_emplace("RATE_LIMIT_DISABLED", "1");
        env["DATA_DIR"] = data;
        server.reset();
        server =
            std::make_unique<ServerProcess>(testing::Binary(), testing::ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
        if (!db) seed();
    }

    // Opens the database of the data directory, made when missing, with the accounts and
    // repositories; the repositories' bare directories too when `onDisk`, for their pages.
    void seed(bool onDisk = false) {
        std::filesystem::create_directories(data + "/repos");
        auto opened = db::Open(data + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
        adminID = createUser(kAdmin, false);
        aliceID = createUser(kAlice, false);
        createUser(kPending, true);
        projectID = createRepo("project", false, onDisk);
        secretID = createRepo("secret", true, onDisk);
    }

    // Stops the server and starts it again on the same data.
    void restart(std::map<std::string, std::optional<std::string>> env = {}) {
        ASSERT_EQ(server->Stop(), 0) << server->Err();
        start(std::move(env));
    }

    int64_t createUser(const std::string& credentials, bool pending) {
        const auto colon = credentials.find(':');
        auto id = db->CreateUser(ctx, credentials.substr(0, colon),
                                 testing::CheapPasswordHash(credentials.substr(colon + 1)),
                                 db::NowISO(), pending, std::nullopt);
        EXPECT_TRUE(id) << id.error().Message();
        return id.value_or(0);
    }

    int64_t createRepo(const std::string& name, bool isPrivate, bool onDisk = false) {
        auto repo = db->CreateRepo(ctx, name, std::nullopt, isPrivate, "main", db::NowISO());
        EXPECT_TRUE(repo) << repo.error().Message();
        if (onDisk) {
            EXPECT_EQ(testing::RunProcess(
                          {"git", "init", "-q", "--bare", data + "/repos/" + name + ".git"})
                          .status,
                      0);
        }
        return repo ? repo->ID : 0;
    }

    // A session cookie of the user, made just now.
    std::string signIn(int64_t userID) {
        const std::string token = RandomHex(32);
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        EXPECT_TRUE(db->CreateSession(ctx, token, userID, db::FormatISO(now + 86400000),
                                      db::FormatISO(now)));
        return "session=" + token;
    }

    std::string url(const std::string& path) const { return server->URL(path); }

    // One request; `credentials` "" sends none. HEAD is asked for with curl's --head.
    Answer call(const std::string& method, const std::string& path,
                const std::string& credentials = kAdmin, std::vector<std::string> args = {}) {
        std::vector<std::string> all = {"-H", "Expect:"};
        if (method == "HEAD")
            all.push_back("--head");
        else
            all.insert(all.end(), {"-X", method});
        if (!credentials.empty()) all.insert(all.end(), {"-u", credentials});
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(url(path));
        return Fetch(all);
    }

    // Sends a body from a file written for it.
    Answer send(const std::string& method, const std::string& path, std::string_view body,
                std::vector<std::string> args = {}) {
        const std::string file = files / RandomHex(8);
        testing::WriteFile(file, body);
        // curl would call the body a form.
        if (std::ranges::none_of(
                args, [](const std::string& arg) { return arg.starts_with("Content-Type"); })) {
            args.insert(args.end(), {"-H", "Content-Type:"});
        }
        args.insert(args.end(), {"--data-binary", "@" + file});
        return call(method, path, kAdmin, std::move(args));
    }

    // Uploads a blob in one request; its digest.
    std::string pushBlob(const std::string& image, std::string_view bytes) {
        const std::string digest = sha256Digest(bytes);
        auto answer = send("POST", "/v2/" + image + "/blobs/uploads/?digest=" + digest, bytes);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return digest;
    }

    // Stores a manifest under the reference; its digest.
    std::string pushManifest(const std::string& image, const std::string& reference,
                             std::string_view body) {
        auto answer = send("PUT", "/v2/" + image + "/manifests/" + reference, body);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.Header("docker-content-digest");
    }

    // A new upload's id.
    std::string newUpload(const std::string& image) {
        auto answer = call("POST", "/v2/" + image + "/blobs/uploads/");
        EXPECT_EQ(answer.status, 202) << answer.body;
        return answer.Header("docker-upload-uuid");
    }

    std::string registryDir() const { return data + "/registry"; }
    std::string blobFile(const std::string& digest) const {
        return registryDir() + "/blobs/sha256/" + digest.substr(7);
    }

    // The names of the entries of a directory, none when it does not exist.
    std::set<std::string> entries(const std::string& dir) const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::set<std::string> blobFiles() const { return entries(registryDir() + "/blobs/sha256"); }

    Context ctx = Context::Background();
    TempDir dir;
    TempDir files;
    std::string data = dir / "data";
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<db::DB> db;
    int64_t adminID = 0, aliceID = 0, projectID = 0, secretID = 0;
};

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

inline constexpr std::chrono::seconds kClientTimeout{300};

// Real container clients: skopeo and podman on a private root, with images made locally from
// busybox-static, so nothing leaves this machine.
class RegistryClientTest : public RegistryTest {
protected:
    void SetUp() override {
        // A root file system of one static busybox.
        const std::string root = files / "rootfs";
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
        ASSERT_EQ(RunProcess({"tar", "-C", root, "-cf", files / "rootfs.tar", "."}).status, 0);
    }

    ProcessResult run(std::vector<std::string> argv,
                      std::map<std::string, std::optional<std::string>> env = {}) {
        ProcessOptions options;
        options.timeout = kClientTimeout;
        options.env = std::move(env);
        return RunProcess(argv, options);
    }

    // podman on a root, state and temporary directory of the test's own.
    ProcessResult podman(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> argv = {
            "podman",   "--root",          podmanDir / "root", "--runroot", podmanDir / "run",
            "--tmpdir", podmanDir / "tmp", "--storage-driver", "vfs",       "--events-backend",
            "none"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, std::move(env));
    }

    ProcessResult skopeo(std::vector<std::string> args) {
        args.insert(args.begin(), "skopeo");
        return run(args);
    }

    // Imports the busybox root file system as localhost/busybox:<arch>.
    void importImage(const std::string& arch) {
        auto imported =
            podman({"import", "--arch", arch, files / "rootfs.tar", "localhost/busybox:" + arch});
        ASSERT_EQ(imported.status, 0) << imported.err;
    }

    // A `dir:` layout of the image with compressed layers, which copies to a registry as it
    // stands.
    std::string layout(const std::string& arch) {
        const std::string target = files / ("layout-" + arch);
        auto pushed = podman({"push", "--compress", "localhost/busybox:" + arch, "dir:" + target});
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        return target;
    }

    std::string docker(const std::string& reference) const {
        return "docker://127.0.0.1:" + std::to_string(server->Port()) + "/" + reference;
    }

    // skopeo copy to the registry; the pushed manifest's digest.
    std::string copyTo(const std::string& source, const std::string& reference,
                       std::vector<std::string> options = {}) {
        const std::string digestFile = files / RandomHex(8);
        std::vector<std::string> args = {
            "copy", "--dest-tls-verify=false", "--dest-creds", kAdmin, "--digestfile", digestFile};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {source, docker(reference)});
        auto copied = skopeo(args);
        EXPECT_EQ(copied.status, 0) << copied.err;
        return copied.status == 0 ? testing::ReadFile(digestFile) : "";
    }

    ProcessResult copyFrom(const std::string& reference, const std::string& target,
                           std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"copy", "--src-tls-verify=false", "--src-creds", kAdmin};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {docker(reference), target});
        return skopeo(args);
    }

    // Pushes an index of the imported arm64 and amd64 images, with both, to `reference`.
    void pushIndex(const std::string& reference) {
        ASSERT_EQ(podman({"manifest", "create", "localhost/multi"}).status, 0);
        for (const char* arch : {"arm64", "amd64"}) {
            auto added = podman({"manifest", "add", "localhost/multi",
                                 std::string("containers-storage:localhost/busybox:") + arch});
            ASSERT_EQ(added.status, 0) << added.err;
        }
        auto pushed = podman({"manifest", "push", "--all", "--tls-verify=false", "--creds", kAdmin,
                              "localhost/multi", docker(reference)});
        ASSERT_EQ(pushed.status, 0) << pushed.err;
    }

    // The digest of a layout's manifest.
    std::string manifestDigest(const std::string& dir) {
        return sha256Digest(testing::ReadFile(dir + "/manifest.json"));
    }

    // A pulled layout holds what its digests promise: the manifest the registry named and
    // blobs whose bytes hash to their names.
    void expectIntactLayout(const std::string& dir, const std::string& digest) {
        EXPECT_EQ(manifestDigest(dir), digest);
        for (const auto& name : entries(dir)) {
            if (name == "manifest.json" || name == "version") continue;
            EXPECT_EQ(sha256Digest(testing::ReadFile(dir + "/" + name)), "sha256:" + name);
        }
    }

    TempDir podmanDir;
};

}  // namespace vq::registry_testing
