// The registry's pure pieces: the split of request paths and the references of manifests.
#include "web/registry.hpp"

#include <gtest/gtest.h>

namespace vq::web {
namespace {

// Table-driven checks of functions that need no server. One splits a request path into a kind, a
// repository name and a reference; another reads a manifest's JSON and lists the digests it points
// to, separating blobs from child manifests. The rest check the text forms of digests, upload ids
// and ranges.
TEST(RegistryPathTest, SplitsNameKindAndReference) {
    // Name and reference stay empty for an unknown path. "/v2/repo/tags/manifests/latest" is cut
    // at its manifests marker, giving "repo/tags" and "latest", while "/v2/tags/list" has a marker
    // but no name before it and so is unknown.
    struct Case {
        std::string path;
        RegistryKind kind;
        std::string name;
        std::string reference;
    } cases[] = {
        {"/v2", RegistryKind::root, "", ""},
        {"/v2/", RegistryKind::root, "", ""},
        {"/v2///", RegistryKind::root, "", ""},
        {"/v2/repo/blobs/uploads", RegistryKind::upload, "repo", ""},
        {"/v2/repo/blobs/uploads/", RegistryKind::upload, "repo", ""},
        {"/v2/repo/tools/blobs/uploads/abc", RegistryKind::upload, "repo/tools", "abc"},
        // The last marker counts, so a name may hold the marker's words.
        {"/v2/repo/blobs/uploads/x/blobs/uploads/id", RegistryKind::upload, "repo/blobs/uploads/x",
         "id"},
        {"/v2/repo/blobs/sha256:ab", RegistryKind::blob, "repo", "sha256:ab"},
        {"/v2/repo/blobs/x/blobs/y", RegistryKind::blob, "repo/blobs/x", "y"},
        {"/v2/repo/manifests/latest", RegistryKind::manifest, "repo", "latest"},
        {"/v2/repo/tags/manifests/latest", RegistryKind::manifest, "repo/tags", "latest"},
        {"/v2/a/b/c/manifests/sha256:1/", RegistryKind::manifest, "a/b/c", "sha256:1"},
        {"/v2/repo/tags/list", RegistryKind::tags, "repo", ""},
        {"/v2/repo/tools/tags/list/", RegistryKind::tags, "repo/tools", ""},
        {"/v2/repo/foo", RegistryKind::unknown, "", ""},
        {"/v2/repo/manifests", RegistryKind::unknown, "", ""},
        {"/v2/blobs/uploads", RegistryKind::unknown, "", ""},
        {"/v2/tags/list", RegistryKind::unknown, "", ""},
    };
    for (const auto& c : cases) {
        auto split = splitRegistryPath(c.path);
        EXPECT_EQ(split.kind, c.kind) << c.path;
        EXPECT_EQ(split.name, c.name) << c.path;
        EXPECT_EQ(split.reference, c.reference) << c.path;
    }
}

TEST(ManifestRefsTest, DecodesNamesInAnyCaseAndRefusesWrongTypes) {
    // Member names match in any case and unlisted ones, such as "extra" or a layer's "size", are
    // passed over. The config's digest comes before those of the layers, which keep their order.
    auto refs = decodeManifestRefs(R"({"MediaType":"a","CONFIG":{"Digest":"c"},"extra":[1],
        "layers":[{"digest":"l1"},{"digest":"l2","size":3}],"Manifests":[{"digest":"m"}]})");
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->MediaType, "a");
    EXPECT_EQ(refs->blobs(), (std::vector<std::string>{"c", "l1", "l2"}));
    EXPECT_EQ(refs->children(), std::vector<std::string>{"m"});

    // A null config counts as absent, so it adds no empty digest to the blobs.
    auto index = decodeManifestRefs(R"({"manifests":[{"digest":"x"}],"config":null})");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->blobs().empty());

    // A later member of the same name wins.
    EXPECT_EQ(decodeManifestRefs(R"({"mediaType":"a","mediatype":"b"})")->MediaType, "b");
    // A bare null decodes to a result with nothing set, unlike the other non-object values below.
    EXPECT_TRUE(decodeManifestRefs("null"));

    // One wrong type anywhere refuses the whole document, and so does text after a complete
    // object, as in "{} x".
    for (const char* bad :
         {"", "{", "[]", "\"x\"", R"({"mediaType":1})", R"({"layers":{}})", R"({"layers":[1]})",
          R"({"config":{"digest":2}})", R"({"manifests":"x"})", "{} x"}) {
        EXPECT_FALSE(decodeManifestRefs(bad)) << bad;
    }
}

TEST(RegistryDigestTest, FormsAndRanges) {
    // This is the SHA-256 of no bytes at all.
    EXPECT_EQ(bodyDigest(""),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(validDigest(bodyDigest("x")));
    // A digest needs the sha256 prefix and exactly 64 lowercase hex digits; each line here breaks
    // one of these.
    EXPECT_FALSE(validDigest("sha256:" + std::string(64, 'A')));
    EXPECT_FALSE(validDigest("sha512:" + std::string(64, 'a')));
    EXPECT_FALSE(validDigest("sha256:" + std::string(63, 'a')));
    EXPECT_TRUE(validUploadID(std::string(32, 'f')));
    EXPECT_FALSE(validUploadID(std::string(32, 'F')));
    // The end of a range is inclusive, so 100 bytes give "0-99". No bytes have no last position
    // and share "0-0" with a single byte.
    EXPECT_EQ(rangeHeader(0), "0-0");
    EXPECT_EQ(rangeHeader(1), "0-0");
    EXPECT_EQ(rangeHeader(100), "0-99");
}

}  // namespace
}  // namespace vq::web
