// Real container clients against the running binary: skopeo copies, inspects, lists and
// deletes; podman logs in, pushes multi-architecture indexes and pulls. Images are made
// locally from busybox-static in a private podman root, so nothing leaves this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "registry_fixture.hpp"

namespace vq::registry_testing {
namespace {

using ::testing::HasSubstr;

using RegistryClients = RegistryClientTest;

// Each digest that copyTo returns becomes the expected value for a later pull, so the steps build
// on each other: push in two formats, pull both, push the pulled copies under a second tag, then
// delete one image and see that the other still works.
TEST_F(RegistryClients, SkopeoCopiesInspectsListsAndDeletes) {
    importImage("amd64");
    const std::string source = layout("amd64");
    start();

    // Docker schema 2 and OCI, to the repository's own image and to a path below it.
    const std::string v2s2 = copyTo("dir:" + source, "project:1.0", {"--format", "v2s2"});
    const std::string oci = copyTo("dir:" + source, "project/tools:1.0", {"--format", "oci"});
    // The two formats put different media types in the manifest, so the digests must differ. Equal
    // ones would mean both pushes stored the same manifest, and the later comparisons would tell
    // nothing about either format.
    EXPECT_NE(v2s2, oci);

    const std::string pulledOCI = files / "pulled-oci";
    auto pulled = copyFrom("project/tools:1.0", "dir:" + pulledOCI);
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    expectIntactLayout(pulledOCI, oci);

    const std::string pulledV2 = files / "pulled-v2s2";
    pulled = copyFrom("project:1.0", "dir:" + pulledV2);
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    expectIntactLayout(pulledV2, v2s2);
    // A matching digest alone would not say which format was stored, so the media type is looked
    // up in the manifest that came back.
    EXPECT_THAT(testing::ReadFile(pulledV2 + "/manifest.json"),
                HasSubstr("application/vnd.docker.distribution.manifest.v2+json"));
    // Pushed again from what was pulled, the same bytes come back.
    EXPECT_EQ(copyTo("dir:" + pulledV2, "project:1.1"), v2s2);
    EXPECT_EQ(copyTo("dir:" + pulledOCI, "project/tools:1.1"), oci);

    auto raw = skopeo(
        {"inspect", "--raw", "--tls-verify=false", "--creds", kAdmin, docker("project/tools:1.0")});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // The manifest has to come back byte for byte, because its digest is taken over exactly these
    // bytes; even a change in whitespace would break pulls by digest.
    EXPECT_EQ(raw.out, testing::ReadFile(pulledOCI + "/manifest.json"));

    auto tags = skopeo({"list-tags", "--tls-verify=false", "--creds", kAdmin, docker("project")});
    ASSERT_EQ(tags.status, 0) << tags.err;
    EXPECT_THAT(tags.out, HasSubstr("\"1.0\""));
    EXPECT_THAT(tags.out, HasSubstr("\"1.1\""));

    // Skopeo resolves the tag to a digest and deletes the manifest by that digest. So
    // project/tools:1.1, which names the same manifest, goes along with 1.0, and the blob file can
    // disappear even though two tags pointed at it.
    auto deleted =
        skopeo({"delete", "--tls-verify=false", "--creds", kAdmin, docker("project/tools:1.0")});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_NE(copyFrom("project/tools:1.0", "dir:" + (files / "gone")).status, 0);
    // What only the deleted image used is gone; the v2s2 image still pulls.
    EXPECT_FALSE(std::filesystem::exists(blobFile(oci)));
    EXPECT_EQ(copyFrom("project:1.0", "dir:" + (files / "again")).status, 0);

    // Anonymous clients are challenged under the default pull setting.
    auto anonymous =
        skopeo({"inspect", "--raw", "--tls-verify=false", "--no-creds", docker("project:1.0")});
    EXPECT_NE(anonymous.status, 0);
    EXPECT_THAT(anonymous.err, HasSubstr("unauthorized"));
}

TEST_F(RegistryClients, AnImagePushedByDigestOnlySurvivesARestart) {
    importImage("amd64");
    const std::string source = layout("amd64");
    start();
    // The digest is worked out from the local layout because the destination reference needs it
    // before the push. A push to project@digest sets no tag, so afterwards nothing but the digest
    // leads to the image.
    const std::string digest = manifestDigest(source);
    EXPECT_EQ(copyTo("dir:" + source, "project@" + digest), digest);
    EXPECT_EQ(copyFrom("project@" + digest, "dir:" + (files / "before")).status, 0);
    // A blob no manifest uses does not survive it.
    const std::string unused = pushBlob("project", "unused");

    restart();
    const std::string after = files / "after";
    auto pulled = copyFrom("project@" + digest, "dir:" + after);
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    expectIntactLayout(after, digest);
    // The disk and the HTTP answer are checked separately: a file left behind and a record left
    // behind are different failures, and either check alone could miss one.
    EXPECT_FALSE(std::filesystem::exists(blobFile(unused)));
    EXPECT_EQ(call("GET", "/v2/project/blobs/" + unused).status, 404);
}

TEST_F(RegistryClients, AnIndexOfTwoArchitectures) {
    importImage("arm64");
    importImage("amd64");
    start();
    // A fatal assertion inside a helper only returns from that helper. This wrapper ends the test
    // too, so the checks below never run against an index that was not pushed.
    ASSERT_NO_FATAL_FAILURE(pushIndex("project:multi"));

    auto index = call("GET", "/v2/project/manifests/multi");
    EXPECT_EQ(index.status, 200);
    EXPECT_THAT(index.body, HasSubstr("\"arm64\""));
    EXPECT_THAT(index.body, HasSubstr("\"amd64\""));

    const std::string out = files / "oci";
    // With --all skopeo copies every image the index lists. Without it only the one matching this
    // machine's platform would be copied, and the count of six below would not be reached.
    auto copied = copyFrom("project:multi", "oci:" + out, {"--all"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // The index, two manifests, two configurations and one layer both share.
    EXPECT_EQ(entries(out + "/blobs/sha256").size(), 6u);
    // Both directories name their files by digest, so equal sets mean the registry holds the same
    // six objects, manifests included, and nothing besides them.
    EXPECT_EQ(blobFiles(), entries(out + "/blobs/sha256"));

    // Deleting the tag takes the index, its children and every file.
    EXPECT_EQ(call("DELETE", "/v2/project/manifests/multi").status, 202);
    EXPECT_EQ(blobFiles(), std::set<std::string>{});
    auto count = db->QueryInt(ctx, "SELECT COUNT(*) FROM registry_manifests", {});
    // The query result is wrapped twice, so both layers are tested before **count reads the
    // number.
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 0);
}

TEST_F(RegistryClients, ASecondRepositoryGetsItsOwnUploadsNotAMount) {
    importImage("amd64");
    const std::string source = layout("amd64");
    start();
    createRepo("second", false);
    // The first push puts the blobs into project and lets skopeo remember where it has seen them,
    // which is why it offers a mount when it copies the same image to second.
    copyTo("dir:" + source, "project:1.0");

    // Whether a mount was tried shows only in the client's own log, so --debug is needed here, and
    // the checks below depend on skopeo's wording. The registry answers the mount request by
    // opening an ordinary upload; skopeo cancels that one with a DELETE and then uploads the blob
    // itself.
    auto debug = skopeo({"--debug", "copy", "--dest-tls-verify=false", "--dest-creds", kAdmin,
                         "dir:" + source, docker("second:1.0")});
    ASSERT_EQ(debug.status, 0) << debug.err;
    EXPECT_THAT(debug.err, HasSubstr("started an upload instead of mounting"));
    EXPECT_THAT(debug.err, HasSubstr("DELETE http://127.0.0.1"));
    // One file per digest, whichever repositories link it.
    EXPECT_EQ(blobFiles().size(), 3u);
    // The cancelled uploads as well as the finished ones must leave no partial file behind.
    EXPECT_EQ(entries(registryDir() + "/uploads"), std::set<std::string>{});

    // Two pushes of one image to two repositories at once.
    createRepo("third", false);
    createRepo("fourth", false);
    // Each thread writes only its own string, and both are read after the joins, so no lock is
    // needed.
    std::string third, fourth;
    std::thread a([&] { third = copyTo("dir:" + source, "third:1.0"); });
    std::thread b([&] { fourth = copyTo("dir:" + source, "fourth/tools:1.0"); });
    a.join();
    b.join();
    EXPECT_EQ(third, manifestDigest(source));
    EXPECT_EQ(fourth, manifestDigest(source));
    // Still one manifest, one configuration and one layer, though project, second, third and
    // fourth/tools now all hold the image. Two uploads of the same digest at the same time must
    // end in a single file.
    EXPECT_EQ(blobFiles().size(), 3u);
    EXPECT_EQ(copyFrom("fourth/tools:1.0", "dir:" + (files / "fourth")).status, 0);
}

TEST_F(RegistryClients, PodmanLogsInPushesAndPulls) {
    importImage("amd64");
    start({{"REGISTRY_PULL", "users"}});
    const std::string host = "127.0.0.1:" + std::to_string(server->Port());
    const std::string conf = files / "registries.conf";
    // The server speaks plain HTTP on the loopback address, which podman refuses unless the
    // registry is marked insecure. The file can only be written after start(), since the location
    // contains the port.
    testing::WriteFile(conf, "[[registry]]\nlocation = \"" + host + "\"\ninsecure = true\n");
    const std::string auth = files / "auth.json";
    const std::map<std::string, std::optional<std::string>> env = {
        {"CONTAINERS_REGISTRIES_CONF", conf}, {"REGISTRY_AUTH_FILE", auth}};

    auto wrong = podman({"login", "--authfile", auth, "-u", "admin", "-p", "nope", host}, env);
    EXPECT_NE(wrong.status, 0);
    auto login =
        podman({"login", "--authfile", auth, "-u", "admin", "-p", "admin pass 1", host}, env);
    ASSERT_EQ(login.status, 0) << login.err;
    const std::string digestFile = files / "digest";
    auto pushed = podman({"push", "--authfile", auth, "--digestfile", digestFile,
                          "localhost/busybox:amd64", host + "/project/busybox:1.0"},
                         env);
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    // alice may pull under "users", with her own login.
    const std::string aliceAuth = files / "alice.json";
    auto aliceLogin =
        podman({"login", "--authfile", aliceAuth, "-u", "alice", "-p", "alice pass 1", host}, env);
    ASSERT_EQ(aliceLogin.status, 0) << aliceLogin.err;
    // With the local image gone, the pull has to fetch its content from the registry instead of
    // finding it in podman's storage.
    ASSERT_EQ(podman({"rmi", "localhost/busybox:amd64"}).status, 0);
    auto pulled = podman({"pull", "--authfile", aliceAuth, host + "/project/busybox:1.0"}, env);
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    auto inspected =
        podman({"image", "inspect", "--format", "{{.Digest}}", host + "/project/busybox:1.0"});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    // Podman ends its printed digest with a newline while the digest file has none, hence the
    // trim.
    EXPECT_EQ(TrimSpace(inspected.out), testing::ReadFile(digestFile));
    // The image pushed here is the one alice just pulled, as the localhost name was removed above.
    // It exists locally, so the push fails for want of permission and not for want of an image.
    auto refused = podman({"push", "--authfile", aliceAuth, host + "/project/busybox:1.0",
                           host + "/project/busybox:2.0"},
                          env);
    EXPECT_NE(refused.status, 0);
}

// Both clients under every pull setting: the administrator pushes and reads a private image,
// a wrong password never logs in, pulls of a public image follow the setting, and pushes by
// others and anonymous reads of a private image stay refused.
TEST_F(RegistryClients, BothClientsInEveryPullSetting) {
    importImage("amd64");
    const std::string source = layout("amd64");
    // REGISTRY_AUTH_FILE will point at the administrator's saved login. Passing this file without
    // logins to podman keeps the anonymous pulls below truly anonymous.
    const std::string emptyAuth = files / "empty-auth.json";
    testing::WriteFile(emptyAuth, "{\"auths\":{}}");
    // Tags, pull directories and login files carry the mode in their names, so one round cannot
    // pass on what an earlier round left behind.
    for (const std::string mode : {"admin", "users", "public"}) {
        SCOPED_TRACE(mode);
        // Rate limits on, so anonymous pulls must not use up the administrator's budget.
        start({{"REGISTRY_PULL", mode}, {"RATE_LIMIT_DISABLED", "0"}});
        const std::string host = "127.0.0.1:" + std::to_string(server->Port());
        const std::string conf = files / "registries.conf";
        testing::WriteFile(conf, "[[registry]]\nlocation = \"" + host + "\"\ninsecure = true\n");
        const std::string auth = files / (mode + "-auth.json");
        const std::map<std::string, std::optional<std::string>> env = {
            {"CONTAINERS_REGISTRIES_CONF", conf}, {"REGISTRY_AUTH_FILE", auth}};
        // Under "admin" both flags are false, under "users" only othersPull is true, and under
        // "public" both are true.
        const bool anonymousPulls = mode == "public";
        const bool othersPull = mode != "admin";

        // skopeo
        EXPECT_FALSE(copyTo("dir:" + source, "secret:" + mode).empty());
        EXPECT_FALSE(copyTo("dir:" + source, "project:" + mode).empty());
        EXPECT_EQ(copyFrom("secret:" + mode, "dir:" + (files / ("s-" + mode))).status, 0);
        // Returns whether the read succeeded, so that a result can be compared directly with the
        // flags above.
        auto inspect = [&](std::vector<std::string> creds, const std::string& ref) {
            std::vector<std::string> args = {"inspect", "--raw", "--tls-verify=false"};
            args.insert(args.end(), creds.begin(), creds.end());
            args.push_back(docker(ref));
            return skopeo(args).status == 0;
        };
        EXPECT_EQ(inspect({"--no-creds"}, "project:" + mode), anonymousPulls);
        EXPECT_EQ(inspect({"--creds", kAlice}, "project:" + mode), othersPull);
        EXPECT_FALSE(inspect({"--creds", "admin:wrong"}, "secret:" + mode));
        EXPECT_FALSE(inspect({"--no-creds"}, "secret:" + mode));
        // The setting governs reads only, so alice's push must fail in each mode, even "public".
        EXPECT_NE(skopeo({"copy", "--dest-tls-verify=false", "--dest-creds", kAlice,
                          "dir:" + source, docker("project:alice")})
                      .status,
                  0);

        // podman
        EXPECT_NE(
            podman({"login", "--authfile", auth, "-u", "admin", "-p", "wrong", host}, env).status,
            0);
        // Anonymous pulls first: the administrator's push after them still signs in.
        for (int i = 0; i < 20; ++i) {
            // Under "public" these are twenty reads that must all succeed, in the other modes
            // twenty refusals. Both kinds come before the administrator's login, which must still
            // go through.
            EXPECT_EQ(inspect({"--no-creds"}, "project:" + mode), anonymousPulls);
        }
        auto login =
            podman({"login", "--authfile", auth, "-u", "admin", "-p", "admin pass 1", host}, env);
        ASSERT_EQ(login.status, 0) << login.err;
        // Both pushes go to a path below the repository, so the pulls that follow also show that
        // such a path takes its access rules from the repository above it.
        for (const std::string repo : {"secret", "project"}) {
            auto pushed = podman({"push", "--authfile", auth, "localhost/busybox:amd64",
                                  host + "/" + repo + "/pod:" + mode},
                                 env);
            EXPECT_EQ(pushed.status, 0) << pushed.err;
        }
        // Credentials come only from the creds argument, and an empty list means an anonymous
        // pull. Podman asks the registry for the manifest even when the layers are already stored
        // locally, so the exit status still reflects access.
        auto pull = [&](std::vector<std::string> creds, const std::string& ref) {
            std::vector<std::string> args = {"pull", "--authfile", emptyAuth};
            args.insert(args.end(), creds.begin(), creds.end());
            args.push_back(host + "/" + ref);
            return podman(args, env).status == 0;
        };
        EXPECT_TRUE(pull({"--creds", kAdmin}, "secret/pod:" + mode));
        EXPECT_EQ(pull({}, "project/pod:" + mode), anonymousPulls);
        EXPECT_EQ(pull({"--creds", kAlice}, "project/pod:" + mode), othersPull);
        EXPECT_FALSE(pull({}, "secret/pod:" + mode));
        EXPECT_NE(podman({"push", "--authfile", emptyAuth, "--creds", kAlice,
                          "localhost/busybox:amd64", host + "/project/pod:alice"},
                         env)
                      .status,
                  0);
    }
}

}  // namespace
}  // namespace vq::registry_testing
