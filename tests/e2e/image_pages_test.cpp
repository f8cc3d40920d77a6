// The Images page of a repository through HTTP: who may see it, what it lists of images pushed
// with skopeo, and the administrator's deletions of a tag, an image and every image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "util/format.hpp"

namespace vq::registry_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The whole body of a 403 answer, line break included, as the test compares it for equality.
constexpr std::string_view kHidden = "Images are not visible to you\n";

class ImagePages : public RegistryClientTest {
protected:
    // The sessions are created before the binary starts, and the same cookies are used again after
    // a restart with other settings.
    void SetUp() override {
        RegistryClientTest::SetUp();
        seed(true);
        adminCookie = signIn(adminID);
        aliceCookie = signIn(aliceID);
    }

    // An empty cookie means an anonymous visitor: no Cookie header is sent at all.
    Answer page(const std::string& repo, const std::string& cookie) {
        std::vector<std::string> args;
        if (!cookie.empty()) args = {"-H", "Cookie: " + cookie};
        return call("GET", "/" + repo + "/images", "", args);
    }

    // The empty "-d" gives a request without fields a form body as well. "--data-urlencode"
    // encodes the part after the "=", so values with a colon or slashes, such as digests, arrive
    // unchanged.
    Answer post(const std::string& path, const std::string& cookie,
                const std::vector<std::pair<std::string, std::string>>& fields) {
        std::vector<std::string> args = {"-d", ""};
        if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: " + cookie});
        for (const auto& [name, value] : fields) {
            args.insert(args.end(), {"--data-urlencode", name + "=" + value});
        }
        return call("POST", path, "", args);
    }

    // The sum of the sizes of a layout's blob files: what the image's links add up to.
    int64_t layoutSize(const std::string& dir) {
        int64_t size = 0;
        for (const auto& name : entries(dir)) {
            // These two are the files in a layout that are not named by a digest. The manifest is
            // left out because the page counts linked blobs and not the manifest itself.
            if (name != "manifest.json" && name != "version") {
                size += static_cast<int64_t>(std::filesystem::file_size(dir + "/" + name));
            }
        }
        return size;
    }

    std::string adminCookie, aliceCookie;
};

TEST_F(ImagePages, WhoMaySeeThePage) {
    importImage("amd64");
    const std::string source = layout("amd64");
    struct Case {
        std::string pull;
        std::string viewer;  // "", "alice" or "admin"
        std::string repo;
        int status;
    };
    // The rows are grouped by the pull setting, since a change of setting costs a restart. A
    // private repository answers 404 to anyone but the administrator under each setting, so its
    // existence is not revealed. A visible repository whose images the viewer may not pull answers
    // 403: under "users", an anonymous visitor gets 403 for project and alice gets 200.
    const std::vector<Case> cases = {
        {"admin", "", "project", 403},      {"admin", "alice", "project", 403},
        {"admin", "admin", "project", 200}, {"admin", "alice", "secret", 404},
        {"admin", "admin", "secret", 200},  {"users", "", "project", 403},
        {"users", "alice", "project", 200}, {"users", "", "secret", 404},
        {"users", "alice", "secret", 404},  {"users", "admin", "secret", 200},
        {"public", "", "project", 200},     {"public", "alice", "project", 200},
        {"public", "", "secret", 404},      {"public", "alice", "secret", 404},
        {"public", "admin", "secret", 200}, {"public", "admin", "project", 200},
    };
    // The setting the binary now runs with. It is empty at first, so the first row always starts
    // the server.
    std::string started;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pull + " " + c.viewer + " " + c.repo);
        if (c.pull != started) {
            // Images are pushed at the first start only. They stay in the data directory, so later
            // settings are tested on the same content after a restart.
            if (server) {
                restart({{"REGISTRY_PULL", c.pull}});
            } else {
                start({{"REGISTRY_PULL", c.pull}});
                copyTo("dir:" + source, "project:1.0");
                copyTo("dir:" + source, "secret:1.0");
            }
            started = c.pull;
        }
        const std::string cookie = c.viewer == "admin"   ? adminCookie
                                   : c.viewer == "alice" ? aliceCookie
                                                         : "";
        auto answer = page(c.repo, cookie);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 403) {
            EXPECT_EQ(answer.body, kHidden);
        }
        if (c.status == 200) {
            EXPECT_THAT(answer.body, HasSubstr("<span class=\"badge\">1.0</span>"));
            // Only the administrator gets the controls.
            EXPECT_EQ(answer.body.find("Delete tag") != std::string::npos, c.viewer == "admin");
        }
    }
}

TEST_F(ImagePages, TheListOfImages) {
    importImage("amd64");
    importImage("arm64");
    const std::string amd = layout("amd64");
    const std::string arm = layout("arm64");
    // The name has capitals on purpose. Image references must be lower case, so the page has to
    // show "mixedcase" while its forms go on using "MixedCase".
    createRepo("MixedCase", false, true);
    // The host is given in capitals as well, and the page is expected to print it as
    // registry.example:8443.
    start({{"BASE_URL", "http://Registry.Example:8443"}});

    auto empty = page("MixedCase", adminCookie);
    ASSERT_EQ(empty.status, 200);
    EXPECT_THAT(empty.body, HasSubstr("<p>No images yet.</p><p class=\"text-muted\">Push one with "
                                      "<code>docker push registry.example:8443/mixedcase:TAG"
                                      "</code>.</p>"));
    // With nothing to delete, the button is absent even for the administrator.
    EXPECT_THAT(empty.body, Not(HasSubstr("Delete all")));

    // Tags pushed one after the other, so the later one is the newer.
    const std::string tools = copyTo("dir:" + amd, "mixedcase/tools:1.0");
    const std::string toolsArm = copyTo("dir:" + arm, "mixedcase/tools:2.0");
    const std::string own = copyTo("dir:" + amd, "mixedcase:latest");
    copyTo("dir:" + arm, "mixedcase/zeta@" + manifestDigest(arm));

    auto listed = page("MixedCase", adminCookie);
    ASSERT_EQ(listed.status, 200);
    const std::string& body = listed.body;
    EXPECT_THAT(body, HasSubstr("<title>Images — MixedCase"));
    // The image named after the repository first, then tools, then zeta, which has no tag.
    const auto ownAt = body.find(">registry.example:8443/mixedcase</code>");
    const auto toolsAt = body.find(">registry.example:8443/mixedcase/tools</code>");
    const auto zetaAt = body.find(">registry.example:8443/mixedcase/zeta</code>");
    // find() returns npos for missing text, and npos is the largest value of its type, so a
    // missing entry would pass a less-than check. These assertions rule that out for the first two
    // images; the size check on zeta below proves that it is present.
    ASSERT_NE(ownAt, std::string::npos);
    ASSERT_NE(toolsAt, std::string::npos);
    EXPECT_LT(ownAt, toolsAt);
    EXPECT_LT(toolsAt, zetaAt);
    EXPECT_THAT(body, HasSubstr("/zeta</code><div class=\"release-item-meta\"><span>0 tags</span>"
                                "<span>" +
                                util::FormatBytes(layoutSize(arm)) + "</span>"));
    EXPECT_THAT(body, HasSubstr("<span>1 tag</span><span>" + util::FormatBytes(layoutSize(amd)) +
                                "</span>"));
    // Both architectures share their one layer, linked once.
    std::set<std::string> toolsBlobs = entries(amd);
    for (const auto& name : entries(arm)) toolsBlobs.insert(name);
    toolsBlobs.erase("manifest.json");
    toolsBlobs.erase("version");
    int64_t toolsSize = 0;
    for (const auto& name : toolsBlobs) {
        // A name found in both layouts has the same content in each, so it does not matter which
        // copy is measured.
        const std::string path = (entries(amd).contains(name) ? amd : arm) + "/" + name;
        toolsSize += static_cast<int64_t>(std::filesystem::file_size(path));
    }
    EXPECT_THAT(body,
                HasSubstr("<span>2 tags</span><span>" + util::FormatBytes(toolsSize) + "</span>"));
    // Newest tag first within an image.
    const auto newer = body.find("<span class=\"badge\">2.0</span>");
    const auto older = body.find("<span class=\"badge\">1.0</span>");
    ASSERT_NE(newer, std::string::npos);
    EXPECT_LT(toolsAt, newer);
    EXPECT_LT(newer, older);
    // The visible text is the first 19 characters of the digest, "sha256:" (7) and 12 hex digits,
    // while the title keeps it whole.
    EXPECT_THAT(body, HasSubstr("<code class=\"image-digest\" title=\"" + toolsArm + "\">" +
                                toolsArm.substr(0, 19) + "</code>"));
    EXPECT_THAT(body, HasSubstr("title=\"" + tools + "\""));
    EXPECT_THAT(body, HasSubstr("title=\"" + own + "\""));
    // Forms use the stored name; the confirmations name the image.
    EXPECT_THAT(body, HasSubstr("action=\"/MixedCase/images/delete-all\""));
    EXPECT_THAT(body, HasSubstr("Delete every tag and layer of mixedcase/tools?"));
    // The form sends the image's path within the repository, "tools", and not the full
    // "mixedcase/tools".
    EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" name=\"image\" value=\"tools\">"
                                "<input type=\"hidden\" name=\"tag\" value=\"2.0\">"));
}

TEST_F(ImagePages, Deletions) {
    importImage("amd64");
    importImage("arm64");
    const std::string amd = layout("amd64");
    const std::string arm = layout("arm64");
    start();
    // The amd64 image goes to three places, two in project and one in secret, and the arm64 image
    // to one. This decides which files may disappear at each step below.
    const std::string amdDigest = copyTo("dir:" + amd, "project/tools:1.0");
    const std::string armDigest = copyTo("dir:" + arm, "project/tools:2.0");
    copyTo("dir:" + amd, "project:latest");
    copyTo("dir:" + amd, "secret:kept");
    // Taken after the last push, so any file that a refused request removed or added would show as
    // a difference.
    const auto stored = blobFiles();

    // Guards first: nothing below changes anything.
    auto anonymous = post("/project/images/delete-all", "", {});
    EXPECT_EQ(anonymous.status, 302);
    EXPECT_EQ(anonymous.Header("location"), "/login");
    EXPECT_EQ(post("/project/images/delete", aliceCookie, {{"image", "tools"}}).status, 403);
    EXPECT_EQ(post("/project/images/delete-all", aliceCookie, {}).status, 403);
    // A tag that does not exist is answered like a successful deletion, with a redirect to the
    // page, so the status alone cannot show that nothing was deleted. The comparison of files does
    // that.
    auto unknown =
        post("/project/images/delete", adminCookie, {{"image", "tools"}, {"tag", "9.9"}});
    EXPECT_EQ(unknown.status, 302);
    EXPECT_EQ(unknown.Header("location"), "/project/images");
    EXPECT_EQ(blobFiles(), stored);

    // The arm64 tag: its manifest and configuration go, the shared layer and the rest stay.
    auto untagged =
        post("/project/images/delete", adminCookie, {{"image", "tools"}, {"tag", "2.0"}});
    EXPECT_EQ(untagged.status, 302);
    EXPECT_FALSE(std::filesystem::exists(blobFile(armDigest)));
    for (const auto& name : entries(arm)) {
        if (name == "manifest.json" || name == "version") continue;
        // The file must exist exactly when the amd64 layout has it too. Names in a layout lack the
        // "sha256:" prefix, so it is added before the lookup.
        EXPECT_EQ(std::filesystem::exists(blobFile("sha256:" + name)), entries(amd).contains(name))
            << name;
    }
    // A full pull reads each blob of the remaining tag, so it would fail if the deletion had taken
    // a shared file.
    EXPECT_EQ(copyFrom("project/tools:1.0", "dir:" + (files / "tools")).status, 0);
    EXPECT_EQ(call("GET", "/v2/project/manifests/" + armDigest).status, 404);

    // The image with the empty path leaves tools alone.
    EXPECT_EQ(post("/project/images/delete", adminCookie, {{"image", ""}}).status, 302);
    EXPECT_EQ(call("GET", "/v2/project/manifests/latest").status, 404);
    EXPECT_EQ(call("GET", "/v2/project/tools/manifests/1.0").status, 200);

    // Everything: the page empties, clients find nothing, and the files the private
    // repository links stay.
    auto all = post("/project/images/delete-all", adminCookie, {});
    EXPECT_EQ(all.status, 302);
    EXPECT_EQ(all.Header("location"), "/project/images");
    auto after = page("project", adminCookie);
    EXPECT_THAT(after.body, HasSubstr("No images yet."));
    // Asks through a real client as well, to see that it understands the answer as an unknown
    // manifest and not as some other failure.
    auto inspected = skopeo(
        {"inspect", "--raw", "--tls-verify=false", "--creds", kAdmin, docker("project/tools:1.0")});
    EXPECT_NE(inspected.status, 0);
    EXPECT_THAT(inspected.err, HasSubstr("manifest unknown"));
    EXPECT_THAT(call("GET", "/v2/project/tools/manifests/1.0").body,
                HasSubstr("\"MANIFEST_UNKNOWN\""));
    // The manifest's file outlives its deletion in project because secret still holds the same
    // manifest.
    EXPECT_TRUE(std::filesystem::exists(blobFile(amdDigest)));
    for (const auto& name : entries(amd)) {
        if (name == "manifest.json" || name == "version") continue;
        EXPECT_TRUE(std::filesystem::exists(blobFile("sha256:" + name))) << name;
    }
    // Pulling the private image at the end proves that its files are complete, not merely present.
    EXPECT_EQ(copyFrom("secret:kept", "dir:" + (files / "kept")).status, 0);
}

TEST_F(ImagePages, ManifestsWithoutATag) {
    importImage("amd64");
    importImage("arm64");
    const std::string amd = layout("amd64");
    const std::string arm = layout("arm64");
    // Public pulls let the anonymous visitor open the page further down, so the rows can be
    // compared with and without controls.
    start({{"REGISTRY_PULL", "public"}});
    const std::string armDigest = manifestDigest(arm);
    // dig has only a manifest pushed by digest; tools has it beside a tag.
    copyTo("dir:" + arm, "project/dig@" + armDigest);
    copyTo("dir:" + amd, "project/tools:1.0");
    copyTo("dir:" + arm, "project/tools@" + armDigest);
    // The macro is needed because a fatal assertion inside pushIndex() would only leave that
    // function; here it ends the test.
    ASSERT_NO_FATAL_FAILURE(pushIndex("project/multi:1"));
    std::vector<std::string> children;
    const std::string index = call("GET", "/v2/project/multi/manifests/1").body;
    for (size_t at = index.find("sha256:"); at != std::string::npos;
         at = index.find("sha256:", at + 1)) {
        // A digest is 71 characters long: 7 for "sha256:" and 64 hex digits. The search goes on
        // one character after each match, which finds the next digest.
        children.push_back(index.substr(at, 71));
    }
    // Exactly two digests are expected, one for each platform manifest. The deletion below relies
    // on the first being a child of the index.
    ASSERT_EQ(children.size(), 2u) << index;

    const std::string row =
        "<span class=\"badge\">untagged</span><code class=\"image-digest\" "
        "title=\"" +
        armDigest + "\">";
    auto listed = page("project", adminCookie);
    ASSERT_EQ(listed.status, 200);
    const std::string& body = listed.body;
    const auto digAt = body.find("/project/dig</code>");
    const auto multiAt = body.find("/project/multi</code>");
    const auto toolsAt = body.find("/project/tools</code>");
    // The three positions cut the page into one section per image, in the order dig, multi, tools.
    // They must all be found, since the differences between them serve as lengths below.
    ASSERT_NE(digAt, std::string::npos);
    ASSERT_NE(multiAt, std::string::npos);
    ASSERT_NE(toolsAt, std::string::npos);
    EXPECT_THAT(body.substr(digAt, multiAt - digAt), HasSubstr("<span>0 tags</span>"));
    EXPECT_THAT(body.substr(digAt, multiAt - digAt), HasSubstr(row));
    // The index is one tag row; its platform manifests get none.
    EXPECT_THAT(body.substr(multiAt, toolsAt - multiAt), HasSubstr("<span>1 tag</span>"));
    EXPECT_THAT(body.substr(multiAt, toolsAt - multiAt), Not(HasSubstr("untagged")));
    // Both searches start at tools, because dig shows the same untagged row further up. Within an
    // image the tagged row comes first.
    EXPECT_LT(body.find("<span class=\"badge\">1.0</span>", toolsAt), body.find(row, toolsAt));
    EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" name=\"digest\" value=\"" + armDigest +
                                "\"><button type=\"submit\" class=\"btn btn-xs\">Delete"));

    auto anonymous = page("project", "");
    ASSERT_EQ(anonymous.status, 200);
    EXPECT_THAT(anonymous.body, HasSubstr(row));
    // An anonymous visitor sees the same rows, but the page contains no form at all, so no
    // deletion is offered.
    EXPECT_THAT(anonymous.body, Not(HasSubstr("<form")));

    // Refused: not a digest, and an index's child; neither changes anything.
    const auto stored = blobFiles();
    // Both requests are answered with the same redirect as a successful deletion, so the refusal
    // shows only in the unchanged files and in the child that can still be fetched.
    for (const auto& [image, digest] : std::vector<std::pair<std::string, std::string>>{
             {"dig", "../../../registry.db"}, {"multi", children[0]}}) {
        auto kept =
            post("/project/images/delete", adminCookie, {{"image", image}, {"digest", digest}});
        EXPECT_EQ(kept.status, 302);
        EXPECT_EQ(kept.Header("location"), "/project/images");
    }
    EXPECT_EQ(blobFiles(), stored);
    EXPECT_EQ(call("GET", "/v2/project/multi/manifests/" + children[0]).status, 200);
    // The index may share its arm64 manifest with the others: it goes first.
    EXPECT_EQ(
        post("/project/images/delete", adminCookie, {{"image", "multi"}, {"tag", "1"}}).status,
        302);
    // Taken after the index is gone, so that the next comparison shows the effect of deleting dig
    // alone.
    const auto remaining = blobFiles();

    // dig's row: the image goes, the files tools still names stay.
    EXPECT_EQ(post("/project/images/delete", adminCookie, {{"image", "dig"}, {"digest", armDigest}})
                  .status,
              302);
    // The untagged manifest was all that dig had, so deleting it removes the image from the list.
    EXPECT_THAT(page("project", adminCookie).body, Not(HasSubstr("/project/dig</code>")));
    EXPECT_EQ(call("GET", "/v2/project/dig/manifests/" + armDigest).status, 404);
    // Nothing is removed from disk yet, because tools still names the same manifest and blobs.
    EXPECT_EQ(blobFiles(), remaining);

    // tools' row: the arm64 manifest and configuration files go, the shared layer stays.
    EXPECT_EQ(
        post("/project/images/delete", adminCookie, {{"image", "tools"}, {"digest", armDigest}})
            .status,
        302);
    // This was the last reference to the arm64 manifest, so now its files can go as well.
    EXPECT_EQ(call("GET", "/v2/project/tools/manifests/" + armDigest).status, 404);
    for (const auto& name : entries(arm)) {
        if (name == "manifest.json" || name == "version") continue;
        EXPECT_EQ(std::filesystem::exists(blobFile("sha256:" + name)), entries(amd).contains(name))
            << name;
    }
    EXPECT_FALSE(std::filesystem::exists(blobFile(armDigest)));
    // The tag beside the deleted manifest must still be pullable in full, including the layer both
    // shared.
    EXPECT_EQ(copyFrom("project/tools:1.0", "dir:" + (files / "tools")).status, 0);
}

}  // namespace
}  // namespace vq::registry_testing
