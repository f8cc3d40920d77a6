// The notices a page shows after a form post, end to end through the binary: each redirect
// carries its text with a MAC, the page shows it when followed, and shows nothing for a link
// whose text or MAC was changed, whose MAC was dropped or taken from another notice, or that
// comes from a server with another data directory. A Location stays good across a restart.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "e2e/writes_fixture.hpp"

namespace vq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The notice's text decoded from a Location: what follows "key=" up to the next "&".
std::string noticeText(const std::string& location, const std::string& key) {
    return testing::QueryUnescape(Between(location, key + "=", "&"));
}

// The location with one character of the notice's text changed (its first escaped or plain
// character after "=").
std::string changedText(std::string location, const std::string& key) {
    const size_t at = location.find(key + "=") + key.size() + 1;
    location[at] = location[at] == 'X' ? 'Y' : 'X';
    return location;
}

class Notices : public Writes {
protected:
    struct Action {
        std::string what;
        std::function<Answer()> post;
        std::string key;    // "success" or "error"
        std::string path;   // where the redirect leads, without the query
        std::string shown;  // the text the page shows, escaped
    };

    // The alert boxes of a page.
    static std::string alerts(const std::string& page) {
        return Between(page, "class=\"form-success\">", "<") + "|" +
               Between(page, "class=\"form-error\">", "<");
    }
};

TEST_F(Notices, OnlyWhatTheServerWroteShows) {
    const std::string a = tip("main");
    const std::vector<Action> actions = {
        {"branch created",
         [&] {
             return admin->Post("/r/branches/create", {{"name", "topic"}, {"source_ref", "main"}});
         },
         "success", "/r/branches", "Branch &#34;topic&#34; created."},
        {"tag name missing",
         [&] {
             return admin->Post("/r/tags/delete", {{"name", " "}});
         },
         "error", "/r/tags", "Tag name is required."},
        {"label created",
         [&] {
             return admin->Post("/r/settings/labels", {{"name", "bug"}, {"color", "#d73a4a"}});
         },
         "success", "/r/settings", "Label created."},
        {"label not found",
         [&] {
             return admin->Post("/r/settings/labels/delete", {{"id", "x"}});
         },
         "error", "/r/settings", "Label not found."},
        {"cache purge without an engine", [&] { return admin->Post("/r/ci/purge-cache", {}); },
         "error", "/r/ci", "Failed to purge caches. Is Docker reachable?"},
        {"hash format of a repository with branches",
         [&] {
             return admin->Post("/r/settings/object-format", {{"object_format", "sha256"}});
         },
         "error", "/r/settings", "Only an empty repository can change its hash format."},
        {"failed file deletion",
         [&] {
             testing::WriteFile(bare("r") + "/refs/heads/main.lock", "");
             auto answer = admin->Post("/r/delete-file/main/docs/a.txt", {{"base", a}});
             std::filesystem::remove(bare("r") + "/refs/heads/main.lock");
             return answer;
         },
         "error", "/r/blob/main/docs/a.txt",
         "The branch moved while saving. Please reload and try again."},
        {"passwords that differ",
         [&] {
             return admin->Post("/settings/password", {{"current_password", kAdminPassword},
                                                       {"new_password", "password1"},
                                                       {"confirm_password", "password2"}});
         },
         "error", "/settings", "Passwords do not match"},
        {"repository renamed",
         [&] {
             return admin->Post("/empty/settings/rename", {{"new_name", "renamed"}});
         },
         "success", "/renamed/settings", "Repository renamed."},
        // The settings page maps a code to its text.
        {"password changed",
         [&] {
             return admin->Post("/settings/password", {{"current_password", kAdminPassword},
                                                       {"new_password", "password1"},
                                                       {"confirm_password", "password1"}});
         },
         "success", "/settings", "Password updated."},
    };

    std::map<std::string, std::string> locations;
    std::string previous;
    std::string previousText;
    for (const auto& action : actions) {
        SCOPED_TRACE(action.what);
        auto answer = action.post();
        ASSERT_EQ(answer.status, 302) << answer.body;
        const std::string location = answer.Header("location");
        EXPECT_EQ(location.substr(0, location.find('?')), action.path);
        const std::string other = action.key == "success" ? "error" : "success";
        const std::string shown = action.key == "success" ? action.shown + "|" : "|" + action.shown;
        EXPECT_EQ(alerts(admin->Get(location).body), shown) << location;

        const std::string plain = testing::WithoutMAC(location);
        const std::string mac = location.substr(plain.size());
        ASSERT_EQ(mac.size(), 21u) << location;
        std::vector<std::string> forged = {
            changedText(location, action.key),
            plain,
            // The keys swapped: the same text and MAC as the other kind of notice.
            action.path + "?" + other + "=" + Between(location, action.key + "=", "&") + mac,
        };
        // Another notice's MAC (two pages refusing the same text share it).
        if (!previous.empty() && previousText != action.shown) forged.push_back(plain + previous);
        for (const auto& target : forged) {
            auto page = admin->Get(target);
            EXPECT_EQ(page.status, 200) << target;
            EXPECT_EQ(alerts(page.body), "|") << target;
        }
        previous = mac;
        previousText = action.shown;
        locations[action.what] = location;
        if (action.key == "error") {
            EXPECT_EQ(noticeText(location, "error"), action.shown);
        }
    }

    // Written by hand: no alert, signed in or out.
    EXPECT_EQ(alerts(admin->Get("/settings?error=Your%20account%20will%20be%20deleted.").body),
              "|");
    auto anonymous =
        testing::Fetch({server->URL("/r/branches?error=Your%20account%20will%20be%20deleted.")});
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_EQ(alerts(anonymous.body), "|");

    // The key file stays private, and the same key signs after a restart.
    struct stat status {};
    ASSERT_EQ(::stat((data + "/notice.key").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
    server->Stop();
    server = std::make_unique<ServerProcess>(
        testing::Binary(),
        testing::ServeOptions{.env = {{"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}}});
    ASSERT_TRUE(server->Ready()) << server->Err();
    auto restarted = std::make_unique<CookieClient>(server->URL(""));
    signIn(*restarted, "admin", "password1");
    EXPECT_EQ(alerts(restarted->Get(locations["branch created"]).body),
              "Branch &#34;topic&#34; created.|");
    EXPECT_EQ(alerts(restarted->Get(locations["password changed"]).body), "Password updated.|");

    // Another data directory has a key of its own.
    const std::string otherData = dir / "other";
    auto made = testing::InitDataDir(otherData);
    ASSERT_EQ(made.status, 0) << made.err;
    ServerProcess other(
        testing::Binary(),
        testing::ServeOptions{.env = {{"DATA_DIR", otherData}, {"RATE_LIMIT_DISABLED", "1"}}});
    ASSERT_TRUE(other.Ready()) << other.Err();
    CookieClient elsewhere(other.URL(""));
    signIn(elsewhere, "admin", kAdminPassword);
    auto page = elsewhere.Get(locations["password changed"]);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(alerts(page.body), "|");
}

// A notice that names what was posted names at most 255 bytes of it: the whole input made
// Locations of the input's size, which clients refuse.
TEST_F(Notices, QuotedInputIsCut) {
    // As long as the body of a form of names may be.
    const std::string huge(12000, 'x');
    const std::string cut = "\"" + std::string(255, 'x') + "…\"";
    const std::vector<std::tuple<std::string, FormFields, std::string>> posts = {
        {"/r/branches/delete", {{"name", huge}}, "Branch " + cut + " not found."},
        {"/r/tags/delete", {{"name", huge}}, "Tag " + cut + " not found."},
    };
    for (const auto& [path, fields, message] : posts) {
        auto answer = admin->Post(path, fields);
        ASSERT_EQ(answer.status, 302) << path << ": " << answer.body;
        const std::string location = answer.Header("location");
        EXPECT_LT(location.size(), 8192u) << path;
        EXPECT_EQ(noticeText(location, "error"), message) << path;
        EXPECT_THAT(admin->Get(location).body, HasSubstr(std::string(255, 'x') + "…&#34;")) << path;
    }
    // The forms shown again name the input cut the same way.
    const std::string shownCut = "&#34;" + std::string(255, 'x') + "…&#34;";
    const std::vector<std::tuple<std::string, FormFields, std::string>> refused = {
        {"/r/branches/create",
         {{"name", "topic"}, {"source_ref", huge}},
         shownCut + " is not a valid ref."},
        {"/r/branches/rename",
         {{"old_name", huge}, {"new_name", "n"}},
         "Branch " + shownCut + " not found."},
        {"/r/tags/create", {{"name", "v9"}, {"ref", huge}}, shownCut + " is not a valid ref."},
    };
    for (const auto& [path, fields, message] : refused) {
        EXPECT_EQ(notice(admin->Post(path, fields)), "200 form: " + message) << path;
    }
    // The settings form takes no branch name longer than a title.
    EXPECT_EQ(notice(admin->Post("/r/settings", {{"default_branch", std::string(400, 'x')}})),
              "200 form: Branch &#34;" + std::string(255, 'x') + "…&#34; does not exist.");
    EXPECT_EQ(inRepo("r", {"for-each-ref", "--format=%(refname)"}),
              "refs/heads/feature/x\nrefs/heads/main\nrefs/tags/v1.0\nrefs/tags/v2.0");
    EXPECT_EQ(sql("SELECT default_branch FROM repositories WHERE name = 'r'"), "main");
}

}  // namespace
}  // namespace vq::e2e
