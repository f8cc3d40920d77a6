// Images that CI builds enter the registry from their archive: a tar of the `dir:` layout that
// skopeo writes, imported by a Server on the test's data directory, then served by the binary
// to skopeo and podman as if it had been pushed.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ci/stream.hpp"
#include "config/config.hpp"
#include "gitcmd/git.hpp"
#include "http/server.hpp"
#include "registry_fixture.hpp"
#include "web/registry.hpp"
#include "web/server.hpp"

namespace vq::registry_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One entry of an archive the test writes.
struct TarEntry {
    // The type and link default to a plain file that links to nothing, so a typical entry is just
    // a name and its bytes. Inside the parentheses of the initialisers the names mean the
    // parameters, not the members, so the moves empty the arguments.
    TarEntry(std::string name, std::string content, mode_t type = AE_IFREG, std::string link = "")
        : name(std::move(name)), content(std::move(content)), type(type), link(std::move(link)) {}
    std::string name;
    std::string content;
    // One of libarchive's AE_IF constants. tarOf() reads it together with link to choose between
    // directory, file, symbolic link and hard link.
    mode_t type;
    std::string link;  // a symbolic link's target; with a regular type, a hard link's
};

// Write callback for libarchive. The data pointer is the string that tarOf() hands to
// archive_write_open(), so the archive grows in memory block by block.
la_ssize_t appendTar(struct archive*, void* data, const void* buffer, size_t size) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    // libarchive expects the number of bytes consumed; returning the full size tells it that
    // nothing of this buffer is left to write.
    return static_cast<la_ssize_t>(size);
}

// Writes the entries in list order and keeps repeated names, which lets a test put a symbolic link
// and a hard link of the same name into one archive.
std::string tarOf(const std::vector<TarEntry>& entries) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, appendTar, nullptr);
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, 0644);
        if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.link.c_str());
        // A hard link has no body of its own, so its size stays unset. A plain file needs its size
        // before the header is written, because the tar header records it ahead of the data.
        if (item.type == AE_IFREG && !item.link.empty()) {
            archive_entry_set_hardlink(entry, item.link.c_str());
        } else if (item.type == AE_IFREG) {
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        }
        archive_write_header(a, entry);
        if (!item.content.empty()) archive_write_data(a, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing pushes the buffered blocks and the end-of-archive marker through appendTar(), so it
    // has to happen before the string is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Drops the 7 characters of "sha256:", so "sha256:ab12" becomes "ab12", the form used for file
// names in a layout. A string shorter than 7 characters makes substr() throw.
std::string hexOf(const std::string& digest) {
    return digest.substr(7);
}

// A small image: a configuration and two layers, and its manifest.
struct SmallImage {
    // The manifest is computed from config and layers, so these must stay declared before it:
    // members are initialised in the order of declaration, whatever the order written here. The
    // seed is part of the configuration and of both layers, so images with different seeds have no
    // blob in common.
    explicit SmallImage(const std::string& seed)
        : config("{\"seed\":\"" + seed + "\"}"),
          layers{"layer one of " + seed, "layer two of " + seed},
          manifest(imageManifest(sha256Digest(config),
                                 {sha256Digest(layers[0]), sha256Digest(layers[1])})) {}
    std::string config;
    std::vector<std::string> layers;
    std::string manifest;

    // The configuration comes first, then the layers in manifest order. entries() keeps this
    // order, so the last entry of a layout is the second layer, and tests change it through back()
    // and pop_back().
    std::vector<std::string> blobs() const { return {config, layers[0], layers[1]}; }
    // The `dir:` layout's entries, the blob files under `blobDir`.
    std::vector<TarEntry> entries(const std::string& blobDir = "./") const {
        // The manifest has to stay at index 1: tests erase it or resize its content by that
        // position.
        std::vector<TarEntry> list = {{"./", "", AE_IFDIR},
                                      {"./manifest.json", manifest},
                                      {"./version", "Directory Transport Version: 1.1\n"}};
        for (const auto& blob : blobs())
            list.push_back({blobDir + hexOf(sha256Digest(blob)), blob});
        return list;
    }
    // Taken over the exact bytes of the manifest, so a manifest padded with spaces, as in the size
    // cases, has another digest.
    std::string digest() const { return sha256Digest(manifest); }
};

// Runs a web::Server inside the test process, beside the binary that the base class can start. An
// import can therefore be checked directly through db and the files on disk, or by asking the
// binary over HTTP.
class ImageImport : public RegistryClientTest {
protected:
    void SetUp() override {
        // The base class goes first, because the data directory and db used below come from it.
        RegistryClientTest::SetUp();
        seed(true);
        // The defaults the binary starts with, on the test's data directory.
        auto loaded = config::Load();
        // This has to be a fatal assertion, since the next line dereferences the result.
        ASSERT_TRUE(loaded) << loaded.error().Message();
        cfg = std::move(*loaded);
        cfg.DataDir = data;
        cfg.RateLimitDisabled = true;
        git = gitcmd::New(cfg);
        // The server works on the fixture's own db, so the query helpers below see what an import
        // stored.
        web = std::make_unique<web::Server>(cfg, *db, *git);
    }

    // On success the result is the manifest's digest, or an empty string when no tags are given.
    // An empty image stands for the image named after the repository itself. The source lives in
    // this call's frame, so nothing may read from it after ImportImage() returns.
    Result<std::string> import(const std::string& repo, const std::string& image,
                               const std::vector<std::string>& tags, std::string archive) {
        ci::StringSource source(std::move(archive));
        return web->ImportImage(ctx, repo, image, tags, source);
    }

    // The image's `dir:` layout as the build VM writes it: Docker schema 2 with gzip layers.
    std::string buildLayout(const std::string& arch, const std::string& format = "v2s2",
                            const std::string& image = "") {
        const std::string source = image.empty() ? "localhost/busybox:" + arch : image;
        // Format and architecture are both in the name, so the v2s2 and oci layouts of "amd64" go
        // to build-v2s2-amd64 and build-oci-amd64. The image is not, so two images with the same
        // format and architecture would share a directory.
        const std::string target = files / ("build-" + format + "-" + arch);
        std::vector<std::string> args = {"copy", "--format", format};
        if (format == "v2s2") {
            args.insert(args.end(), {"--dest-compress", "--dest-compress-format", "gzip"});
        }
        args.insert(args.end(), {storage(source), "dir:" + target});
        auto copied = skopeo(args);
        EXPECT_EQ(copied.status, 0) << copied.err;
        return target;
    }

    // Names an image in the fixture's podman store in the form [driver@root+runroot]image, so that
    // skopeo reads that store and not the user's default one.
    std::string storage(const std::string& image) const {
        return "containers-storage:[vfs@" + (podmanDir / "root") + "+" + (podmanDir / "run") + "]" +
               image;
    }

    // `tar -C dir -cf archive ./`, as the build VM packs its result.
    std::string tarLayout(const std::string& dir) {
        // The archive lies next to the directory, not in it, so tar does not try to pack its own
        // output. Packing "./" gives entry names such as "./manifest.json", the same form
        // SmallImage uses.
        const std::string archive = dir + ".tar";
        auto packed = testing::RunProcess({"tar", "-C", dir, "-cf", archive, "./"});
        EXPECT_EQ(packed.status, 0) << packed.err;
        return testing::ReadFile(archive);
    }

    // The names of uploads still being staged. Tests compare it with an empty set to show that an
    // import left nothing behind, whether it succeeded or failed.
    std::set<std::string> uploads() const { return entries(registryDir() + "/uploads"); }

    // A set, so neither order nor repetition of the rows matters. A failed query fails the test
    // and yields an empty set, so the caller can go on comparing.
    std::set<std::string> linkedBlobs(int64_t repoID, const std::string& image) {
        auto blobs = db->BlobDigests(ctx, repoID, image);
        EXPECT_TRUE(blobs) << blobs.error().Message();
        return blobs ? std::set<std::string>(blobs->begin(), blobs->end())
                     : std::set<std::string>{};
    }

    // The result has two levels: the query can fail, and a query that worked can find no manifest.
    // Both give an empty string, but only the first fails the test, so callers can compare with ""
    // to check that a tag is absent.
    std::string taggedDigest(int64_t repoID, const std::string& image, const std::string& tag) {
        auto found = db->ManifestByTag(ctx, repoID, image, tag);
        EXPECT_TRUE(found) << found.error().Message();
        return found && *found ? (*found)->Digest : "";
    }

    bool manifestStored(int64_t repoID, const std::string& image, const std::string& digest) {
        auto found = db->ManifestByDigest(ctx, repoID, image, digest);
        EXPECT_TRUE(found) << found.error().Message();
        return found && *found;
    }

    // Members are destroyed in reverse order, so the server goes before the git object and the
    // configuration it was built from. Keep web declared last.
    config::Config cfg;
    std::unique_ptr<gitcmd::Git> git;
    std::unique_ptr<web::Server> web;
};

TEST_F(ImageImport, ABuiltImageIsServedAsIfPushed) {
    importImage("amd64");
    const std::string layout = buildLayout("amd64");
    auto digest = import("project", "tools", {"1.0", "latest"}, tarLayout(layout));
    ASSERT_TRUE(digest) << digest.error().Message();
    // The digest equals that of the layout's own manifest.json, so the manifest was stored byte
    // for byte and not encoded anew.
    EXPECT_EQ(*digest, manifestDigest(layout));
    EXPECT_EQ(taggedDigest(projectID, "tools", "1.0"), *digest);
    EXPECT_EQ(taggedDigest(projectID, "tools", "latest"), *digest);
    auto refs = web::decodeManifestRefs(testing::ReadFile(layout + "/manifest.json"));
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->Layers.size(), 1u);
    const auto blobs = refs->blobs();
    EXPECT_EQ(linkedBlobs(projectID, "tools"), std::set<std::string>(blobs.begin(), blobs.end()));
    EXPECT_EQ(uploads(), std::set<std::string>{});

    // The binary starts after the import is done, so what it serves below comes from what the
    // import left in the data directory.
    start();
    const std::string pulled = files / "pulled";
    auto copied = copyFrom("project/tools:1.0", "dir:" + pulled);
    ASSERT_EQ(copied.status, 0) << copied.err;
    // First the sets of names, then the bytes of each file: a missing or extra file shows up here,
    // a changed one in the loop.
    EXPECT_EQ(entries(pulled), entries(layout));
    for (const auto& name : entries(layout)) {
        EXPECT_EQ(testing::ReadFile(pulled + "/" + name), testing::ReadFile(layout + "/" + name))
            << name;
    }

    const std::string host = "127.0.0.1:" + std::to_string(server->Port());
    auto pulledByPodman =
        podman({"pull", "--tls-verify=false", "--creds", kAdmin, host + "/project/tools:latest"});
    ASSERT_EQ(pulledByPodman.status, 0) << pulledByPodman.err;

    auto page = call("GET", "/project/images", "", {"-H", "Cookie: " + signIn(adminID)});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr(">2 tags<"));
    EXPECT_THAT(page.body, HasSubstr("<span class=\"badge\">1.0</span>"));
    EXPECT_THAT(page.body, HasSubstr("<span class=\"badge\">latest</span>"));
}

TEST_F(ImageImport, ArchivesAndTheirOutcomes) {
    // Real layouts skopeo writes: OCI into `dir:` (its manifest has no media type), and an
    // index of two architectures copied with --all (one manifest file per instance).
    importImage("amd64");
    importImage("arm64");
    const std::string ociLayout = buildLayout("amd64", "oci");
    ASSERT_EQ(podman({"manifest", "create", "localhost/multi"}).status, 0);
    for (const char* arch : {"arm64", "amd64"}) {
        auto added = podman({"manifest", "add", "localhost/multi",
                             std::string("containers-storage:localhost/busybox:") + arch});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    // skopeo cannot read a list from the store; podman writes it out first.
    const std::string pushedIndex = files / "pushed-index";
    auto pushed = podman({"manifest", "push", "--all", "localhost/multi", "dir:" + pushedIndex});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const std::string indexLayout = files / "index";
    auto copied = skopeo({"copy", "--all", "dir:" + pushedIndex, "dir:" + indexLayout});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // The decoded index supplies the digest that the error message of its case must name.
    auto index = web::decodeManifestRefs(testing::ReadFile(indexLayout + "/manifest.json"));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->Manifests.size(), 2u);

    // Linked beforehand, so that an archive of the manifest alone imports.
    const SmallImage linked("linked");
    // With no tags the blobs are committed but the manifest is not stored, so the later case is
    // the one that stores and tags it.
    ASSERT_TRUE(import("project", "linked", {}, tarOf(linked.entries())));

    const SmallImage small("small");
    auto badBlob = small.entries();
    // The last entry is the second layer. Its name still promises the old digest, while the
    // configuration and the first layer before it are intact.
    badBlob.back().content = "not what the name promises";
    auto thousand = small.entries();
    // A small layout has 6 entries: the directory, manifest.json, version and three blobs. The
    // loop adds filler-6 to filler-999 and stops at exactly 1000, the largest count accepted.
    while (thousand.size() < 1000) {
        thousand.push_back({"./filler-" + std::to_string(thousand.size()), "x"});
    }
    auto thousandAndOne = thousand;
    thousandAndOne.push_back({"./one-more", "x"});
    auto noManifest = small.entries();
    noManifest.erase(noManifest.begin() + 1);
    auto bigManifest = small.entries();
    // One byte over 4 MiB (4 * 1024 * 1024 = 4194304). Trailing spaces are legal in JSON, so the
    // manifest stays valid and its size is the one thing that can be refused.
    bigManifest[1].content.resize(4194305, ' ');
    auto largestManifest = small.entries();
    largestManifest[1].content.resize(4194304, ' ');
    const std::string whole = tarOf(small.entries());
    const std::string layerHex = hexOf(sha256Digest(small.layers[1]));
    auto links = small.entries();
    // The real second layer is replaced by a file "data" with the same bytes and two links to it
    // under the layer's name. Following either link would find the right content, so the expected
    // error shows that links do not count as blobs.
    links.pop_back();
    links.push_back({"./data", small.layers[1]});
    links.push_back({"./" + layerHex, "", AE_IFLNK, "data"});
    links.push_back({"./" + layerHex, "", AE_IFREG, "./data"});

    struct Case {
        std::string name;
        std::string repo;
        std::string archive;
        // Compared as a prefix, because a message such as "read image archive: " goes on with
        // details that the table does not fix.
        std::string error;  // empty: imported under "1.0"
    };
    // Positions matter: the image is named after the index, and the checks after the loop look at
    // case0 (the bad blob) and case11 (the index). Add new cases at the end. The archive cut short
    // ends 5 bytes into the first layer's data, after a complete manifest and configuration.
    const std::vector<Case> cases = {
        {"blob not matching its name", "project", tarOf(badBlob),
         "blob " + sha256Digest(small.layers[1]) + ": digest does not match uploaded content"},
        {"manifest of linked blobs", "project", tarOf({{"manifest.json", linked.manifest}}), ""},
        {"blobs inside a directory", "project", tarOf(small.entries("blobs/sha256/")),
         "blob " + sha256Digest(small.config) + " not uploaded"},
        {"1000 entries", "project", tarOf(thousand), ""},
        {"1001 entries", "project", tarOf(thousandAndOne),
         "image archive has more than 1000 entries"},
        {"no manifest", "project", tarOf(noManifest), "image archive has no manifest.json"},
        {"manifest of 4194305 bytes", "project", tarOf(bigManifest), "manifest too large"},
        {"manifest of 4194304 bytes", "project", tarOf(largestManifest), ""},
        {"cut short in a blob", "project", whole.substr(0, whole.find(small.layers[0]) + 5),
         "read image archive: "},
        {"links named like a blob", "project", tarOf(links),
         "blob " + sha256Digest(small.layers[1]) + " not uploaded"},
        {"OCI manifest without media type", "project", tarLayout(ociLayout),
         "manifest has no media type"},
        {"index with per-instance manifests", "project", tarLayout(indexLayout),
         "manifest " + index->Manifests[0] + " not uploaded"},
        {"repository in capitals", "PROJECT", whole, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case on an image of its own; the manifest-only one on the image that has them.
        const std::string image =
            c.name == "manifest of linked blobs" ? "linked" : "case" + std::to_string(i);
        auto digest = import(c.repo, image, {"1.0"}, c.archive);
        if (c.error.empty()) {
            ASSERT_TRUE(digest) << digest.error().Message();
            EXPECT_EQ(taggedDigest(projectID, image, "1.0"), *digest);
        } else {
            ASSERT_FALSE(digest);
            EXPECT_THAT(digest.error().Message(), StartsWith(c.error));
            EXPECT_EQ(taggedDigest(projectID, image, "1.0"), "");
        }
        EXPECT_EQ(uploads(), std::set<std::string>{});
    }
    // The manifest that failed its blob was never stored, and the blobs it names were linked
    // only up to the failing one.
    EXPECT_FALSE(manifestStored(projectID, "case0", small.digest()));
    // Nothing was committed for the manifest alone: the image links what it linked before.
    const auto linkedBlobList = linked.blobs();
    // Holds the configuration and both layers but not the manifest's own digest, since a stored
    // manifest is not listed among the linked blobs.
    std::set<std::string> expected;
    for (const auto& blob : linkedBlobList) expected.insert(sha256Digest(blob));
    EXPECT_EQ(linkedBlobs(projectID, "linked"), expected);
    // The index's per-instance manifests were passed over, never staged as blobs.
    EXPECT_EQ(linkedBlobs(projectID, "case11"), std::set<std::string>{});

    // The archive is a good one, so the unknown repository is the sole reason to fail.
    auto missing = import("nothing", "", {"1.0"}, whole);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "repository nothing not found");
}

TEST_F(ImageImport, AnImportMovesATagAndCleansUpAsAPush) {
    const SmallImage before("before"), after("after");
    auto first = import("project", "tools", {"1.0"}, tarOf(before.entries()));
    ASSERT_TRUE(first) << first.error().Message();
    // Shows that the files exist before the tag moves; without this, the checks for their absence
    // below would prove nothing.
    for (const auto& blob : before.blobs()) {
        EXPECT_TRUE(std::filesystem::exists(blobFile(sha256Digest(blob))));
    }
    // Moving the tag leaves the first manifest without one. Its row, its file and the blobs that
    // no other image links must then be gone.
    auto second = import("project", "tools", {"1.0"}, tarOf(after.entries()));
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(taggedDigest(projectID, "tools", "1.0"), after.digest());
    EXPECT_FALSE(manifestStored(projectID, "tools", before.digest()));
    // Manifests have a file among the blobs too, found by their digest.
    EXPECT_FALSE(std::filesystem::exists(blobFile(before.digest())));
    std::set<std::string> expected;
    for (const auto& blob : before.blobs()) {
        EXPECT_FALSE(std::filesystem::exists(blobFile(sha256Digest(blob))));
    }
    for (const auto& blob : after.blobs()) expected.insert(sha256Digest(blob));
    EXPECT_EQ(linkedBlobs(projectID, "tools"), expected);

    // Without tags the blobs are committed and nothing is stored.
    const SmallImage untagged("untagged");
    auto none = import("project", "tools", {}, tarOf(untagged.entries()));
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(*none, "");
    EXPECT_FALSE(manifestStored(projectID, "tools", untagged.digest()));
    EXPECT_TRUE(std::filesystem::exists(blobFile(sha256Digest(untagged.config))));
}

TEST_F(ImageImport, AnImportWhileSkopeoPushesTheSameImage) {
    importImage("amd64");
    const std::string layout = buildLayout("amd64");
    const std::string archive = tarLayout(layout);

    // The handler is the router of the same web::Server that imports, so the push and the import
    // meet inside one server object. Port 0 lets the system choose a free port, which is known
    // once Listen() has succeeded.
    http::Server httpServer({.addr = "127.0.0.1:0", .handler = web->Router()});
    ASSERT_TRUE(httpServer.Listen());
    std::thread serving([&] { (void)httpServer.Serve(); });
    const std::string target =
        "docker://127.0.0.1:" + std::to_string(httpServer.Port()) + "/project/tools:pushed";

    // Written by the importing thread and read here only after join(), so it needs no lock. The
    // initial value is a placeholder that the import overwrites.
    Result<std::string> imported = std::string();
    std::thread importing([&] { imported = import("project", "tools", {"imported"}, archive); });
    auto pushed = skopeo(
        {"copy", "--dest-tls-verify=false", "--dest-creds", kAdmin, "dir:" + layout, target});
    importing.join();
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    ASSERT_TRUE(imported) << imported.error().Message();
    // Both ways in must end at the same digest, which shows that neither changed the manifest.
    EXPECT_EQ(taggedDigest(projectID, "tools", "pushed"), *imported);
    EXPECT_EQ(taggedDigest(projectID, "tools", "imported"), *imported);
    EXPECT_EQ(uploads(), std::set<std::string>{});

    // Shutdown comes before join(), because join() waits for Serve() to return.
    ASSERT_TRUE(httpServer.Shutdown(Context::Background()));
    serving.join();
}

}  // namespace
}  // namespace vq::registry_testing
