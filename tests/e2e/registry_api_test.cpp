// The registry API with curl against the running binary: every failure answer of the
// endpoints, the access rules, credentials, and the faults that must lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "password/password.hpp"
#include "support/build.hpp"
#include "registry_fixture.hpp"
#include "support/text.hpp"

namespace vq::registry_testing {
namespace {

using ::testing::HasSubstr;
using testing::Count;

std::string errorBody(const std::string& code, const std::string& message) {
    return "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}]}\n";
}

// Every file under registry/blobs/sha256 holds the bytes its name promises.
void expectBlobsMatchNames(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(sha256Digest(testing::ReadFile(entry.path().string())), "sha256:" + name);
    }
}

class RegistryAPI : public RegistryTest {};

TEST_F(RegistryAPI, EveryFailureAnswerAndTheHeadersOfEachStep) {
    start();
    const std::string config = pushBlob("project", "{}");
    const std::string layer = pushBlob("project", "layer one");
    const std::string otherLayer = pushBlob("project/tools", "tools layer");
    const std::string image = imageManifest(config, {layer});
    const std::string imageDigest = pushManifest("project", "1.0", image);
    const std::string index = indexManifest({imageDigest});
    const std::string indexDigest = pushManifest("project", "multi", index);
    const std::string unknown = "sha256:" + std::string(64, '0');
    const std::string lostLayer = pushBlob("project", "lost layer");
    std::filesystem::remove(blobFile(lostLayer));

    std::string bigJSON(4194304, ' ');
    bigJSON.front() = '{';
    bigJSON.back() = '}';

    struct Row {
        std::string name;
        std::string method;
        std::string path;  // "{upload}" becomes a fresh upload's id
        std::string body;
        std::vector<std::string> args;
        int status;
        std::string code;  // "" for an answer without error body
        std::string message;
        std::map<std::string, std::string> headers;  // "{upload}" as in path; "-" absent
    };
    const std::string up = "/v2/project/blobs/uploads/";
    const std::string loc = "/v2/project/blobs/uploads/{upload}";
    const Row rows[] = {
        {"new upload",
         "POST",
         up,
         "",
         {},
         202,
         "",
         "",
         {{"location", loc}, {"range", "0-0"}, {"docker-upload-uuid", "{upload}"}}},
        {"mount request",
         "POST",
         up + "?mount=" + layer + "&from=secret",
         "",
         {},
         202,
         "",
         "",
         {{"range", "0-0"}}},
        {"upload status",
         "GET",
         up + "{upload}",
         "",
         {},
         204,
         "",
         "",
         {{"location", loc}, {"range", "0-0"}, {"docker-upload-uuid", "{upload}"}}},
        {"upload id in upper case",
         "GET",
         up + std::string(32, 'A'),
         "",
         {},
         404,
         "BLOB_UPLOAD_UNKNOWN",
         "upload not found",
         {}},
        {"upload without id",
         "PATCH",
         up,
         "x",
         {},
         404,
         "BLOB_UPLOAD_UNKNOWN",
         "upload not found",
         {}},
        {"no such upload",
         "PUT",
         up + std::string(32, 'a') + "?digest=" + layer,
         "",
         {},
         404,
         "BLOB_UPLOAD_UNKNOWN",
         "upload not found",
         {}},
        {"chunk",
         "PATCH",
         up + "{upload}",
         "0123456789",
         {"-H", "Content-Range: 0-9"},
         202,
         "",
         "",
         {{"location", loc}, {"range", "0-9"}, {"docker-upload-uuid", "{upload}"}}},
        {"chunk out of order",
         "PATCH",
         up + "{upload}",
         "0123456789",
         {"-H", "Content-Range: 10-19"},
         416,
         "BLOB_UPLOAD_INVALID",
         "chunk out of order",
         {{"location", loc}, {"range", "0-0"}, {"docker-upload-uuid", "-"}}},
        {"cancel", "DELETE", up + "{upload}", "", {}, 204, "", "", {}},
        {"upload method",
         "POST",
         up + "{upload}",
         "",
         {},
         405,
         "UNSUPPORTED",
         "method not allowed",
         {}},
        {"finish without digest",
         "PUT",
         up + "{upload}",
         "abc",
         {},
         400,
         "DIGEST_INVALID",
         "digest must be sha256:\\u003chex\\u003e",
         {}},
        {"finish with upper-case digest",
         "PUT",
         up + "{upload}?digest=sha256:" + std::string(64, 'A'),
         "",
         {},
         400,
         "DIGEST_INVALID",
         "digest must be sha256:\\u003chex\\u003e",
         {}},
        {"monolithic, wrong digest",
         "POST",
         up + "?digest=" + unknown,
         "abc",
         {},
         400,
         "DIGEST_INVALID",
         "digest does not match uploaded content",
         {}},
        {"monolithic",
         "POST",
         up + "?digest=" + sha256Digest("abc"),
         "abc",
         {},
         201,
         "",
         "",
         {{"location", "/v2/project/blobs/" + sha256Digest("abc")},
          {"docker-content-digest", sha256Digest("abc")}}},
        {"blob digest malformed",
         "GET",
         "/v2/project/blobs/sha256:abc",
         "",
         {},
         400,
         "DIGEST_INVALID",
         "digest must be sha256:\\u003chex\\u003e",
         {}},
        {"blob not linked",
         "GET",
         "/v2/project/blobs/" + unknown,
         "",
         {},
         404,
         "BLOB_UNKNOWN",
         "blob unknown to registry",
         {}},
        {"blob of another image",
         "GET",
         "/v2/project/blobs/" + otherLayer,
         "",
         {},
         404,
         "BLOB_UNKNOWN",
         "blob unknown to registry",
         {}},
        {"blob file missing",
         "GET",
         "/v2/project/blobs/" + lostLayer,
         "",
         {},
         404,
         "BLOB_UNKNOWN",
         "blob file missing",
         {}},
        {"blob",
         "GET",
         "/v2/Project/blobs/" + layer,
         "",
         {},
         200,
         "",
         "",
         {{"docker-content-digest", layer},
          {"content-type", "application/octet-stream"},
          {"content-disposition", "attachment"},
          {"content-length", "9"}}},
        {"blob range",
         "GET",
         "/v2/project/blobs/" + layer,
         "",
         {"-H", "Range: bytes=2-4"},
         206,
         "",
         "",
         {{"content-range", "bytes 2-4/9"}}},
        {"blob range past the end",
         "GET",
         "/v2/project/blobs/" + layer,
         "",
         {"-H", "Range: bytes=20-"},
         416,
         "",
         "",
         {}},
        {"blob method",
         "PUT",
         "/v2/project/blobs/" + layer,
         "",
         {},
         405,
         "UNSUPPORTED",
         "method not allowed",
         {}},
        {"manifest reference",
         "GET",
         "/v2/project/manifests/-bad",
         "",
         {},
         400,
         "MANIFEST_INVALID",
         "invalid reference",
         {}},
        {"manifest of 4194304 bytes is read whole",
         "PUT",
         "/v2/project/manifests/big",
         bigJSON,
         {},
         400,
         "MANIFEST_INVALID",
         "manifest has no media type",
         {}},
        {"manifest too large",
         "PUT",
         "/v2/project/manifests/big",
         bigJSON + " ",
         {},
         413,
         "MANIFEST_INVALID",
         "manifest too large",
         {}},
        {"manifest by wrong digest",
         "PUT",
         "/v2/project/manifests/" + unknown,
         image,
         {},
         400,
         "DIGEST_INVALID",
         "reference digest does not match body",
         {}},
        {"manifest not JSON",
         "PUT",
         "/v2/project/manifests/x",
         "{",
         {},
         400,
         "MANIFEST_INVALID",
         "manifest is not valid JSON",
         {}},
        {"manifest of the wrong shape",
         "PUT",
         "/v2/project/manifests/x",
         "{\"layers\":{}}",
         {},
         400,
         "MANIFEST_INVALID",
         "manifest is not valid JSON",
         {}},
        {"manifest without media type",
         "PUT",
         "/v2/project/manifests/x",
         imageManifest(config, {layer}, false),
         {},
         400,
         "MANIFEST_INVALID",
         "manifest has no media type",
         {}},
        {"manifest digest unsupported",
         "PUT",
         "/v2/project/manifests/x",
         imageManifest(config, {"md5:abc"}),
         {},
         400,
         "MANIFEST_INVALID",
         "unsupported digest md5:abc",
         {}},
        {"manifest layer not uploaded",
         "PUT",
         "/v2/project/manifests/x",
         imageManifest(config, {otherLayer}),
         {},
         400,
         "MANIFEST_BLOB_UNKNOWN",
         "blob " + otherLayer + " not uploaded",
         {}},
        {"index child not uploaded",
         "PUT",
         "/v2/project/manifests/x",
         indexManifest({imageDigest, unknown}),
         {},
         400,
         "MANIFEST_BLOB_UNKNOWN",
         "manifest " + unknown + " not uploaded",
         {}},
        {"manifest by tag",
         "GET",
         "/v2/project/manifests/1.0",
         "",
         {},
         200,
         "",
         "",
         {{"docker-content-digest", imageDigest},
          {"content-type", "application/vnd.oci.image.manifest.v1+json"}}},
        {"manifest by digest, HEAD",
         "HEAD",
         "/v2/project/manifests/" + indexDigest,
         "",
         {},
         200,
         "",
         "",
         {{"docker-content-digest", indexDigest},
          {"content-type", "application/vnd.oci.image.index.v1+json"},
          {"content-length", std::to_string(index.size())}}},
        {"manifest unknown by digest",
         "GET",
         "/v2/project/manifests/" + unknown,
         "",
         {},
         404,
         "MANIFEST_UNKNOWN",
         "manifest unknown",
         {}},
        {"manifest unknown by tag",
         "GET",
         "/v2/project/manifests/nope",
         "",
         {},
         404,
         "MANIFEST_UNKNOWN",
         "manifest unknown",
         {}},
        {"delete unknown digest",
         "DELETE",
         "/v2/project/manifests/" + unknown,
         "",
         {},
         404,
         "MANIFEST_UNKNOWN",
         "manifest unknown",
         {}},
        {"delete unknown tag",
         "DELETE",
         "/v2/project/manifests/nope",
         "",
         {},
         404,
         "MANIFEST_UNKNOWN",
         "tag unknown",
         {}},
        {"delete a child of an index",
         "DELETE",
         "/v2/project/manifests/" + imageDigest,
         "",
         {},
         409,
         "DENIED",
         "an index still uses this manifest",
         {}},
        {"manifest method",
         "POST",
         "/v2/project/manifests/1.0",
         "",
         {},
         405,
         "UNSUPPORTED",
         "method not allowed",
         {}},
        {"tags method",
         "DELETE",
         "/v2/project/tags/list",
         "",
         {},
         405,
         "UNSUPPORTED",
         "method not allowed",
         {}},
        {"unknown endpoint",
         "GET",
         "/v2/project/foo",
         "",
         {},
         404,
         "UNSUPPORTED",
         "unknown endpoint",
         {}},
        {"image path with a reserved part",
         "GET",
         "/v2/project/tags/manifests/latest",
         "",
         {},
         404,
         "NAME_UNKNOWN",
         "repository name not known to registry",
         {}},
        {"image path in upper case",
         "GET",
         "/v2/project/Tools/tags/list",
         "",
         {},
         404,
         "NAME_UNKNOWN",
         "repository name not known to registry",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string id;
        auto fill = [&](std::string text) {
            if (auto at = text.find("{upload}"); at != std::string::npos) {
                if (id.empty()) id = newUpload("project");
                text.replace(at, 8, id);
            }
            return text;
        };
        const std::string path = fill(row.path);
        auto answer = row.body.empty() ? call(row.method, path, kAdmin, row.args)
                                       : send(row.method, path, row.body, row.args);
        // A new upload names its own id.
        if (id.empty()) id = answer.Header("docker-upload-uuid");
        EXPECT_EQ(answer.status, row.status) << answer.body;
        EXPECT_EQ(answer.Header("docker-distribution-api-version"), "registry/2.0");
        if (!row.code.empty()) {
            EXPECT_EQ(answer.body, errorBody(row.code, row.message));
            EXPECT_EQ(answer.Header("content-type"), "application/json");
        }
        for (const auto& [name, value] : row.headers) {
            if (value == "-") {
                EXPECT_FALSE(answer.Has(name)) << name;
            } else {
                EXPECT_EQ(answer.Header(name), fill(value)) << name;
            }
        }
    }

    // A finish spends the upload whatever its outcome.
    const std::string spent = newUpload("project");
    EXPECT_EQ(call("PUT", up + spent).status, 400);
    EXPECT_EQ(call("PUT", up + spent + "?digest=" + sha256Digest("")).status, 404);

    // Chunks, then a PUT with an empty body.
    const std::string chunked = newUpload("project");
    EXPECT_EQ(send("PATCH", up + chunked, "chunk one ").status, 202);
    EXPECT_EQ(send("PATCH", up + chunked, "chunk two", {"-H", "Content-Range: 10-18"}).status, 202);
    auto finished = call("PUT", up + chunked + "?digest=" + sha256Digest("chunk one chunk two"));
    EXPECT_EQ(finished.status, 201) << finished.body;
    EXPECT_EQ(call("GET", "/v2/project/blobs/" + sha256Digest("chunk one chunk two")).body,
              "chunk one chunk two");

    // A media type parameter is not stored.
    send("PUT", "/v2/project/manifests/typed", image,
         {"-H", "Content-Type: application/vnd.docker.distribution.manifest.v2+json; charset=x"});
    EXPECT_EQ(call("GET", "/v2/project/manifests/typed").Header("content-type"),
              "application/vnd.docker.distribution.manifest.v2+json");

    // Several byte ranges of one blob.
    auto ranges = call("GET", "/v2/project/blobs/" + layer, kAdmin, {"-H", "Range: bytes=0-1,6-8"});
    EXPECT_EQ(ranges.status, 206);
    EXPECT_THAT(ranges.Header("content-type"), HasSubstr("multipart/byteranges"));
    EXPECT_THAT(ranges.body, HasSubstr("la"));
    EXPECT_THAT(ranges.body, HasSubstr("one"));

    // The raw bytes of the escaped message.
    auto raw = call("GET", "/v2/project/blobs/sha256:xyz");
    EXPECT_THAT(raw.body, HasSubstr("sha256:\\u003chex\\u003e"));
    EXPECT_EQ(raw.body.find('<'), std::string::npos);
}

TEST_F(RegistryAPI, ReadingTheBodyFailsUnderTheRequestLimit) {
    start({{"MAX_UPLOAD_BYTES", "100"}});
    auto answer = send("PUT", "/v2/project/manifests/x", std::string(200, ' '));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, errorBody("MANIFEST_INVALID", "could not read body"));
    // Blob uploads are not held to that limit.
    pushBlob("project", std::string(1000, 'b'));
}

TEST_F(RegistryAPI, TagListAndTagMoves) {
    start();
    const std::string config = pushBlob("project", "{}");
    const std::string shared = pushBlob("project", "shared");
    const std::string own = pushBlob("project", "own");
    const std::string first = pushManifest("project", "a", imageManifest(config, {shared, own}));
    for (const char* tag : {"b", "c"})
        pushManifest("project", tag, imageManifest(config, {shared}));

    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"", R"({"name":"project","tags":["a","b","c"]})"},
        {"?last=b", R"({"name":"project","tags":["c"]})"},
        {"?n=0", R"({"name":"project","tags":[]})"},
        {"?n=2", R"({"name":"project","tags":["a","b"]})"},
        {"?n=-1", R"({"name":"project","tags":["a","b","c"]})"},
        {"?n=x", R"({"name":"project","tags":["a","b","c"]})"},
        {"?last=a&n=1", R"({"name":"project","tags":["b"]})"},
    };
    for (const auto& c : cases) {
        auto answer = call("GET", "/v2/Project/tags/list" + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.body + "\n") << c.query;
        EXPECT_FALSE(answer.Has("link"));
    }
    EXPECT_EQ(call("GET", "/v2/project/tools/tags/list").body,
              "{\"name\":\"project/tools\",\"tags\":[]}\n");

    // Moving a: its old manifest goes with the link only it used; the shared one stays.
    const std::string second = pushManifest("project", "a", imageManifest(config, {shared}));
    EXPECT_NE(first, second);
    EXPECT_EQ(call("GET", "/v2/project/manifests/" + first).status, 404);
    EXPECT_EQ(call("GET", "/v2/project/blobs/" + own).status, 404);
    EXPECT_FALSE(std::filesystem::exists(blobFile(own)));
    EXPECT_FALSE(std::filesystem::exists(blobFile(first)));
    EXPECT_EQ(call("GET", "/v2/project/blobs/" + shared).status, 200);

    // A second tag on one manifest leaves the first; deleting by digest takes both.
    EXPECT_EQ(call("DELETE", "/v2/project/manifests/" + second).status, 202);
    EXPECT_EQ(call("GET", "/v2/project/tags/list").body, "{\"name\":\"project\",\"tags\":[]}\n");
    EXPECT_EQ(blobFiles(), std::set<std::string>{});
}

TEST_F(RegistryAPI, AccessTable) {
    // One letter per request: public read, public write, private read, private write.
    // o: allowed, c: 401 challenge, p: 403 "only the admin may push", d: 403 "pull access
    // denied", n: 404 NAME_UNKNOWN.
    struct Row {
        std::string pull;
        std::string credentials;
        std::string expected;
    };
    const Row rows[] = {
        {"admin", "", "cccc"},       {"admin", ":", "cccc"},       {"admin", kAlice, "dpnn"},
        {"admin", kPending, "cccc"}, {"admin", kAdmin, "oooo"},    {"users", "", "cccc"},
        {"users", ":", "cccc"},      {"users", kAlice, "opnn"},    {"users", kPending, "cccc"},
        {"users", kAdmin, "oooo"},   {"public", "", "ocnc"},       {"public", ":", "ocnc"},
        {"public", kAlice, "opnn"},  {"public", kPending, "ocnc"}, {"public", kAdmin, "oooo"},
        {"public", "admin:wrong", "ocnc"},
    };
    std::string pull;
    for (const auto& row : rows) {
        if (row.pull != pull) {
            pull = row.pull;
            start({{"REGISTRY_PULL", pull}});
        }
        std::string got;
        for (const char* repo : {"project", "secret"}) {
            auto read = call("GET", std::string("/v2/") + repo + "/tags/list", row.credentials);
            auto write =
                call("POST", std::string("/v2/") + repo + "/blobs/uploads/", row.credentials);
            for (const auto& answer : {read, write}) {
                EXPECT_EQ(answer.Header("docker-distribution-api-version"), "registry/2.0");
                if (answer.status == 200 || answer.status == 202) {
                    got += 'o';
                } else if (answer.status == 401) {
                    got += 'c';
                    EXPECT_EQ(answer.Header("www-authenticate"),
                              "Basic realm=\"Vellumquire registry\"");
                    EXPECT_EQ(answer.body, errorBody("UNAUTHORIZED", "authentication required"));
                } else if (answer.body == errorBody("DENIED", "only the admin may push")) {
                    got += 'p';
                } else if (answer.body == errorBody("DENIED", "pull access denied")) {
                    got += 'd';
                } else if (answer.body ==
                           errorBody("NAME_UNKNOWN", "repository name not known to registry")) {
                    got += 'n';
                } else {
                    got += '?';
                }
            }
        }
        EXPECT_EQ(got, row.expected) << row.pull << " " << row.credentials;

        // The root answers only an account that may pull, and only reads: clients that were
        // let in anonymously would never offer their credentials.
        const bool signedIn = row.credentials == kAlice || row.credentials == kAdmin;
        auto root = call("GET", "/v2/", row.credentials);
        EXPECT_EQ(root.status == 200, signedIn && row.expected[0] == 'o')
            << row.pull << row.credentials;
        if (root.status == 401) {
            EXPECT_EQ(root.Header("www-authenticate"), "Basic realm=\"Vellumquire registry\"");
        }
        if (root.status == 200) {
            EXPECT_EQ(root.body, "{}");
        }
        EXPECT_EQ(call("POST", "/v2", row.credentials).status, 401);
    }
    // A browser's session is nobody to the registry.
    auto session = call("GET", "/v2/project/tags/list", "", {"-H", "Cookie: " + signIn(adminID)});
    EXPECT_EQ(session.status, 200);  // still "public" here: anyone reads a public repository
    EXPECT_EQ(call("GET", "/v2/", "", {"-H", "Cookie: " + signIn(adminID)}).status, 401);
    start({{"REGISTRY_PULL", "admin"}});
    EXPECT_EQ(call("GET", "/v2/", "", {"-H", "Cookie: " + signIn(adminID)}).status, 401);
}

TEST_F(RegistryAPI, CredentialsBudgetAndCache) {
    start({{"RATE_LIMIT_DISABLED", "0"}, {"MAX_PASSWORD_BYTES", "16"}, {"REGISTRY_PULL", "users"}});
    // Over the byte limit: anonymous without spending the budget.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(call("GET", "/v2/", "alice:" + std::string(17, 'x')).status, 401);
    }
    // One attempt to fill the cache, nine failures, then the budget is spent.
    EXPECT_EQ(call("GET", "/v2/", kAdmin).status, 200);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(call("GET", "/v2/", "nobody:x").status, 401);
    EXPECT_EQ(call("GET", "/v2/", kAlice).status, 401);
    EXPECT_EQ(call("GET", "/v2/", kAdmin).status, 200);
    EXPECT_EQ(call("GET", "/v2/project/tags/list", kAdmin).status, 200);
}

TEST_F(RegistryAPI, EmptyCredentialsSpendNoBudget) {
    start({{"RATE_LIMIT_DISABLED", "0"}, {"REGISTRY_PULL", "public"}});
    // What a challenged client sends for an anonymous pull.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(call("GET", "/v2/project/tags/list", ":").status, 200);
    EXPECT_EQ(call("GET", "/v2/", kAdmin).status, 200);
    EXPECT_EQ(call("POST", "/v2/project/blobs/uploads/", kAdmin).status, 202);
}

TEST_F(RegistryAPI, APasswordChangeVoidsTheCachedOneAtOnce) {
    start({{"REGISTRY_PULL", "users"}});
    EXPECT_EQ(call("GET", "/v2/", kAlice).status, 200);
    EXPECT_EQ(call("GET", "/v2/", kAlice).status, 200);
    auto changed =
        Fetch({"-X", "POST", "-H", "Cookie: " + signIn(aliceID), "--data-urlencode",
               "current_password=alice pass 1", "--data-urlencode", "new_password=alice pass 2",
               "--data-urlencode", "confirm_password=alice pass 2", url("/settings/password")});
    EXPECT_EQ(changed.status, 302);
    EXPECT_THAT(changed.Header("location"), HasSubstr("success"));
    EXPECT_EQ(call("GET", "/v2/", kAlice).status, 401);
    EXPECT_EQ(call("GET", "/v2/", "alice:alice pass 2").status, 200);
    // An account waiting for approval never authenticates.
    EXPECT_EQ(call("GET", "/v2/", kPending).status, 401);
}

// Git over HTTP checks the administrator's password through the registry's credential cache: the
// administrator's hash at full cost, the server's peak memory shows each derivation.
TEST_F(RegistryAPI, GitCredentialsShareTheCache) {
    seed(true);
    const std::string full = password::HashPassword("admin pass 1").value();
    ASSERT_TRUE(db->SetPasswordHash(ctx, adminID, full));
    start({{"REGISTRY_PULL", "users"}});
    auto advertise = [&](const std::string& credentials) {
        return call("GET", "/project/info/refs?service=git-receive-pack", credentials).status;
    };
    // The peak resident memory since the last call, in MB.
    auto peakGrowth = [&, last = int64_t{0}](bool reset) mutable {
        const std::string proc = "/proc/" + std::to_string(server->Pid());
        std::ifstream status(proc + "/status");
        int64_t kb = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) kb = std::stoll(line.substr(6));
        }
        const int64_t grown = (kb - last) / 1024;
        if (reset) std::ofstream(proc + "/clear_refs") << "5";
        std::ifstream again(proc + "/status");
        for (std::string line; std::getline(again, line);) {
            if (line.starts_with("VmHWM:")) last = std::stoll(line.substr(6));
        }
        return grown;
    };

    peakGrowth(true);
    EXPECT_EQ(advertise(kAdmin), 200);
    const int64_t first = peakGrowth(true);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(advertise(kAdmin), 200);
    const std::string work = files / "work";
    ASSERT_EQ(RunProcess({"git", "init", "-q", "--initial-branch=main", work}).status, 0);
    testing::WriteFile(work + "/f.txt", "one\n");
    ASSERT_EQ(RunProcess({"git", "-C", work, "add", "-A"}).status, 0);
    ASSERT_EQ(RunProcess({"git", "-C", work, "commit", "-q", "-m", "one"}).status, 0);
    const std::string remote =
        "http://admin:admin%20pass%201@127.0.0.1:" + std::to_string(server->Port()) + "/project";
    auto pushed = RunProcess({"git", "-C", work, "push", "-q", remote, "main"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    const int64_t cached = peakGrowth(true);
    std::cout << "peak growth: first check " << first << " MB, twenty more and a push " << cached
              << " MB\n";
    if (!testing::kSanitized) {
        EXPECT_GE(first, 60);
        EXPECT_LT(cached, 8);
    }

    EXPECT_EQ(advertise("admin:wrong"), 401);
    EXPECT_EQ(advertise(kAlice), 401);
    auto changed =
        Fetch({"-X", "POST", "-H", "Cookie: " + signIn(adminID), "--data-urlencode",
               "current_password=admin pass 1", "--data-urlencode", "new_password=admin pass 2",
               "--data-urlencode", "confirm_password=admin pass 2", url("/settings/password")});
    EXPECT_EQ(changed.status, 302);
    EXPECT_EQ(advertise(kAdmin), 401);
    // Verified by the registry first, the new password costs git no derivation.
    EXPECT_EQ(call("GET", "/v2/", "admin:admin pass 2").status, 200);
    peakGrowth(true);
    EXPECT_EQ(advertise("admin:admin pass 2"), 200);
    const int64_t throughRegistry = peakGrowth(true);
    if (!testing::kSanitized) {
        EXPECT_LT(throughRegistry, 8);
    }

    // The limiter counts every request, cached or not.
    restart({{"RATE_LIMIT_DISABLED", "0"}, {"REGISTRY_PULL", "users"}});
    for (int i = 0; i < 10; ++i) EXPECT_EQ(advertise("admin:admin pass 2"), 200) << i;
    EXPECT_EQ(advertise("admin:admin pass 2"), 429);
}

TEST_F(RegistryAPI, FailedFinishesLeaveNoUpload) {
    start();
    EXPECT_EQ(send("POST", "/v2/project/blobs/uploads/?digest=" + sha256Digest("x"), "y").status,
              400);
    const std::string id = newUpload("project");
    EXPECT_EQ(
        send("PUT", "/v2/project/blobs/uploads/" + id + "?digest=" + sha256Digest("x"), "y").status,
        400);
    EXPECT_EQ(entries(registryDir() + "/uploads"), std::set<std::string>{});
    EXPECT_EQ(blobFiles(), std::set<std::string>{});
}

// Refused uploads keep nothing: once a first round has settled the allocator, 20,000 more
// (monolithic ones with a malformed digest, and finishes without one) leave the server's
// resident memory where it was.
TEST_F(RegistryAPI, RefusedUploadsLeaveNothingInMemory) {
    if (testing::kSanitized) GTEST_SKIP() << "resident memory is the sanitizer's";
    start();
    const std::string body = files / "body";
    testing::WriteFile(body, "abc");
    const std::string uploads = url("/v2/project/blobs/uploads/");
    // Many requests over one connection of one curl process.
    auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {
            "curl", "-sS", "-u", kAdmin, "-H", "Expect:", "-H", "Content-Type:", "-o", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.timeout = std::chrono::seconds(300);
        auto done = RunProcess(argv, options);
        EXPECT_EQ(done.status, 0) << done.err;
        return done.out;
    };
    // Monolithic uploads with a malformed digest, and uploads opened and then finished without
    // one, side by side.
    auto refuse = [&](int monolithic, int finished) {
        std::thread whole([&] {
            EXPECT_EQ(Count(curl({"-w", "%{http_code}\n", "--data-binary", "@" + body,
                                  uploads + "?digest=x&n=[1-" + std::to_string(monolithic) + "]"}),
                            "400\n"),
                      static_cast<size_t>(monolithic));
        });
        // A few hundred open uploads at a time: each new one lists the open ones.
        constexpr int batch = 250;
        for (int done = 0; done < finished; done += batch) {
            auto ids = curl({"-X", "POST", "-w", "%header{docker-upload-uuid}\n",
                             uploads + "?n=[1-" + std::to_string(batch) + "]"});
            std::string config;
            for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                config += "url = \"" + uploads + ids.substr(at, end - at) + "\"\n";
            }
            testing::WriteFile(files / "puts", config);
            EXPECT_EQ(Count(curl({"-X", "PUT", "--data-binary", "@" + body, "-w", "%{http_code}\n",
                                  "-K", files / "puts"}),
                            "400\n"),
                      static_cast<size_t>(batch));
        }
        whole.join();
    };
    auto residentKB = [&] {
        std::ifstream status("/proc/" + std::to_string(server->Pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return 0L;
    };
    refuse(1000, 500);
    const long before = residentKB();
    refuse(12000, 8000);
    const long after = residentKB();
    std::cout << "resident memory before and after 20,000 refused uploads: " << before << " KB, "
              << after << " KB\n";
    EXPECT_LT(after - before, 2048);
    EXPECT_EQ(entries(registryDir() + "/uploads"), std::set<std::string>{});
}

TEST_F(RegistryAPI, ASlowChunkRacingTheFinishNeverCorruptsABlob) {
    start();
    std::string body(400 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
    const std::string digest = sha256Digest(body);
    const std::string file = files / "chunk";
    testing::WriteFile(file, body);

    const std::string id = newUpload("project");
    const std::string path = "/v2/project/blobs/uploads/" + id;
    Answer patched;
    std::thread slow([&] {
        patched =
            call("PATCH", path, kAdmin, {"--limit-rate", "200K", "--data-binary", "@" + file});
    });
    // The finish arrives while the chunk is still streaming.
    for (int i = 0; i < 2000 && call("GET", path).Header("range") == "0-0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto finished = call("PUT", path + "?digest=" + digest);
    slow.join();

    EXPECT_EQ(patched.status, 202) << patched.body;
    EXPECT_EQ(finished.status, 201) << finished.body;
    expectBlobsMatchNames(registryDir() + "/blobs/sha256");
    EXPECT_EQ(call("GET", "/v2/project/blobs/" + digest).body.size(), body.size());
    // The upload is spent: a chunk after the finish finds nothing.
    EXPECT_EQ(send("PATCH", path, "late").status, 404);
}

TEST_F(RegistryAPI, AbandonedUploadsKeepTheirBytesForADay) {
    start();
    const std::string file = files / "big";
    testing::WriteFile(file, std::string(2 << 20, 'z'));
    const std::string id = newUpload("project");
    const std::string path = "/v2/project/blobs/uploads/" + id;
    // The client gives up half way.
    auto cut = testing::Curl({"-H", "Expect:", "-X", "PATCH", "-u", kAdmin, "--limit-rate", "256K",
                              "--max-time", "2", "--data-binary", "@" + file, url(path)});
    EXPECT_NE(cut.status, 0);
    const std::string upload = registryDir() + "/uploads/" + id;
    // A chunk out of order waits until the cut one's request has ended, then tells the size.
    auto probe = send("PATCH", path, "x", {"-H", "Content-Range: 999999999-"});
    EXPECT_EQ(probe.status, 416);
    const auto size = static_cast<int64_t>(std::filesystem::file_size(upload));
    EXPECT_EQ(probe.Header("range"), "0-" + std::to_string(size - 1));
    EXPECT_GT(size, 0);
    EXPECT_LT(size, 2 << 20);
    EXPECT_EQ(call("GET", path).Header("range"), "0-" + std::to_string(size - 1));

    // A day untouched: gone with the next new upload, a finished one's leftover too.
    const std::string leftover = registryDir() + "/uploads/" + std::string(32, 'f') + ".final";
    testing::WriteFile(leftover, "x");
    const std::string fresh = newUpload("project");
    struct utimbuf old {};
    old.actime = old.modtime = time(nullptr) - 25 * 3600;
    ASSERT_EQ(utime(upload.c_str(), &old), 0);
    ASSERT_EQ(utime(leftover.c_str(), &old), 0);
    const std::string next = newUpload("project");
    EXPECT_EQ(entries(registryDir() + "/uploads"), (std::set<std::string>{fresh, next}));
}

TEST_F(RegistryAPI, TruncatedFilesAreReplacedByTheNextPush) {
    start();
    const std::string bytes(5000, 'q');
    const std::string config = pushBlob("project", "{}");
    const std::string layer = pushBlob("project", bytes);
    const std::string manifest = imageManifest(config, {layer});
    const std::string digest = pushManifest("project", "1.0", manifest);
    // A crash left both files short.
    std::filesystem::resize_file(blobFile(layer), 100);
    std::filesystem::resize_file(blobFile(digest), 10);
    pushBlob("project/tools", bytes);
    pushManifest("project", "2.0", manifest);
    EXPECT_EQ(testing::ReadFile(blobFile(layer)), bytes);
    EXPECT_EQ(testing::ReadFile(blobFile(digest)), manifest);
}

TEST_F(RegistryAPI, TheStartUpSweep) {
    start();
    const std::string config = pushBlob("project", "{}");
    const std::string layer = pushBlob("project", "layer");
    const std::string orphan = pushBlob("project", "no manifest uses me");
    const std::string tagged = pushManifest("project", "1.0", imageManifest(config, {layer}));
    // Pushed by digest only, and the children of an index that never came.
    const std::string child = pushBlob("project/multi", "child layer");
    const std::string childConfig = pushBlob("project/multi", "{\"c\":1}");
    const std::string byDigest = imageManifest(childConfig, {child});
    pushManifest("project/multi", sha256Digest(byDigest), byDigest);

    ASSERT_EQ(server->Stop(), 0);
    const std::string blobs = registryDir() + "/blobs";
    testing::WriteFile(blobs + "/stray", "x");
    testing::WriteFile(blobs + "/sha256/.manifest-123", "{");
    testing::WriteFile(blobs + "/sha256/" + std::string(64, '1'), "nobody names me");
    const std::string outside = files / "outside";
    std::filesystem::create_directories(outside + "/sha256");
    testing::WriteFile(outside + "/keep", "mine");
    testing::WriteFile(outside + "/sha256/" + std::string(64, '2'), "mine too");
    std::filesystem::create_directory_symlink(outside, blobs + "/link");
    std::filesystem::create_directory_symlink(outside + "/sha256", blobs + "/sha256/dir");
    std::filesystem::create_directories(blobs + "/empty");
    start();

    EXPECT_THAT(server->Err(), HasSubstr("registry sweep: removed 5 unused files"));
    EXPECT_EQ(entries(blobs), (std::set<std::string>{"sha256", "empty"}));
    EXPECT_EQ(blobFiles(), (std::set<std::string>{
                               config.substr(7), layer.substr(7), tagged.substr(7), child.substr(7),
                               childConfig.substr(7), sha256Digest(byDigest).substr(7)}));
    EXPECT_EQ(entries(outside), (std::set<std::string>{"keep", "sha256"}));
    EXPECT_EQ(entries(outside + "/sha256"), std::set<std::string>{std::string(64, '2')});
    EXPECT_EQ(call("GET", "/v2/project/blobs/" + orphan).status, 404);
    EXPECT_EQ(call("GET", "/v2/project/manifests/1.0").status, 200);
    EXPECT_EQ(call("GET", "/v2/project/multi/manifests/" + sha256Digest(byDigest)).status, 200);
    EXPECT_EQ(call("GET", "/v2/project/multi/blobs/" + child).status, 200);
    // The index comes later and finds its child.
    EXPECT_EQ(
        send("PUT", "/v2/project/multi/manifests/latest", indexManifest({sha256Digest(byDigest)}))
            .status,
        201);
}

TEST_F(RegistryAPI, DroppingAMissingRepositoryKeepsSharedFiles) {
    start();
    const int64_t lost = createRepo("lost", false);
    const std::string config = pushBlob("project", "{}");
    const std::string shared = pushBlob("project", "shared layer");
    const std::string kept = pushManifest("project", "1.0", imageManifest(config, {shared}));
    pushBlob("lost", "{}");
    pushBlob("lost", "shared layer");
    const std::string own = pushBlob("lost", "only lost has me");
    const std::string lostManifest =
        pushManifest("lost", "1.0", imageManifest(config, {shared, own}));
    std::filesystem::create_directories(data + "/repos/project.git");

    auto dropped = Fetch({"-X", "POST", "-H", "Cookie: " + signIn(adminID), "-d",
                          "id=" + std::to_string(lost), url("/admin/repos/drop")});
    EXPECT_EQ(dropped.status, 302);
    EXPECT_THAT(dropped.Header("location"), HasSubstr("repo_dropped"));
    EXPECT_EQ(blobFiles(),
              (std::set<std::string>{config.substr(7), shared.substr(7), kept.substr(7)}));
    EXPECT_FALSE(std::filesystem::exists(blobFile(own)));
    EXPECT_FALSE(std::filesystem::exists(blobFile(lostManifest)));
}

}  // namespace
}  // namespace vq::registry_testing
