// Releases through the running binary: the administrator and alice sign in with curl cookie
// jars and post the release form as a browser does (multipart, curl -F); repositories are pushed
// with the real git; stored rows are read back with sqlite3 and files from the data directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::CookieClient;
using testing::FormFields;
using testing::Git;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using testing::MustGit;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

// A file upload: the file on disk and the name the form part gives it.
struct Upload {
    // Goes unquoted into curl's -F argument, where a comma or semicolon would end it, so the path
    // has to be free of both.
    std::string path;
    // Sent as given, between double quotes, so commas and semicolons pass through; curl would
    // still want a backslash before a double quote or a backslash in it. It may be empty, as for a
    // file input without a choice.
    std::string name;
};

// A data directory with the administrator, a non-administrator alice, the public repositories
// "proj" and "other" and the private "hidden", all three pushed from one work tree whose main
// branch holds two commits and the tag "pre".
class Releases : public ::testing::Test {
protected:
    // Builds the state while no server runs: InitDataDir comes first because the inserts below
    // need its database, and each bare repository must exist before the push into it. Starting the
    // server is left to the test, which calls serve with the environment it needs.
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        const std::string work = dir / "work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        testing::CommitFiles(work, {{"README.md", "# Project\n"}}, "first");
        testing::CommitFiles(work, {{"src/main.c", "int main(void) { return 0; }\n"}}, "second");
        MustGit({"tag", "pre"}, work);
        // The first pair is spelled out so that the element type of the list can be deduced; the
        // braces after it then take that type. The flag is a number because it is formatted
        // straight into the SQL.
        for (auto [name, isPrivate] : {std::pair{"proj", 0}, {"other", 0}, {"hidden", 1}}) {
            sql(
                fmt::format("INSERT INTO repositories (name, is_private, created_at) VALUES "
                            "('{}', {}, '2024-01-01T00:00:00.000Z')",
                            name, isPrivate));
            MustGit({"init", "-q", "--bare", "--initial-branch=main", bare(name)});
            // With --tags the tag "pre" travels along with main, so each of the three repositories
            // starts with exactly that one tag, which the later checks of tags() count on.
            MustGit({"push", "-q", "--tags", bare(name), "main"}, work);
        }
    }

    // The pointer is null when a test failed before its server was made, for instance in SetUp.
    void TearDown() override {
        if (server) server->Stop();
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }
    std::string releases() const { return data + "/releases"; }

    // Starts the server, or restarts it on the same data, and makes new clients for its URL. The
    // client alice is not renewed, so after a restart signInAlice would have to run again. A
    // failed ASSERT leaves only this function, and the calling test runs on. Passing an empty map
    // drops the default entry and so leaves rate limiting in force.
    void serve(std::map<std::string, std::optional<std::string>> env = {
                   {"RATE_LIMIT_DISABLED", "1"}}) {
        // The old process has to end before the next one opens the same data directory.
        if (server) server->Stop();
        // From here on the assignments overwrite what the caller passed under these names, so a
        // test cannot change them through `env`.
        env["DATA_DIR"] = data;
        // The tagger name expected in TaggedReleaseWithSourceArchives.
        env["COMMITTER_NAME"] = "Release Bot";
        env["COMMITTER_EMAIL"] = "bot@example.org";
        // Small limits keep the oversized inputs short: CreationChecksRunInOrder sends 41 and 201
        // characters, one more than each limit allows. The tag name is held to a limit that 41
        // characters exceed as well.
        env["MAX_TITLE_BYTES"] = "40";
        env["MAX_TEXT_BODY_BYTES"] = "200";
        server =
            std::make_unique<ServerProcess>(testing::Binary(), testing::ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
        admin = std::make_unique<CookieClient>(server->URL(""));
        // A login that worked answers with a redirect; from then on the cookie jar of this client
        // carries the session.
        ASSERT_EQ(
            admin->Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
            302);
        // Stays without a login, to show what a visitor sees.
        anon = std::make_unique<CookieClient>(server->URL(""));
    }

    // Registers alice through the form (registration is open by default) and signs her in.
    void signInAlice() {
        // Needs a running server for its URL, so it comes after serve. The redirect after
        // registration is enough: the form signs the new user in, and the jar keeps the cookie.
        alice = std::make_unique<CookieClient>(server->URL(""));
        auto made = alice->Post(
            "/register",
            {{"username", "alice"}, {"password", "password1"}, {"password2", "password1"}});
        ASSERT_EQ(made.status, 302) << made.body;
    }

    // One value (or several lines) read with the sqlite3 client.
    std::string sql(const std::string& query) {
        // Runs as a process of its own on the database file, also while the server has it open.
        // Statements that write work too, which SetUp and Paging use to add rows without going
        // through the forms.
        auto out = RunProcess({"sqlite3", data + "/vellumquire.db", query});
        EXPECT_EQ(out.status, 0) << query << ": " << out.err;
        while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
        // Trailing newlines are gone by now, so a single value compares directly with a literal,
        // and a query without rows gives an empty string. Several rows stay separated by newlines,
        // so comparing with one line also shows that there was just one row.
        return out.out;
    }

    // A form post of the release form, fields taken literally.
    Answer create(CookieClient& client, const std::string& repo, const FormFields& fields,
                  const std::vector<Upload>& files = {}) {
        // Turns the fields and files into curl form options, fields first. At least one of them is
        // needed, since it is the form options that make curl send a multipart POST.
        std::vector<std::string> args;
        for (const auto& [name, value] : fields) {
            // Unlike -F, --form-string gives no meaning to a leading @ or < or to ";type=" in the
            // value, so a test can send any text.
            args.push_back("--form-string");
            args.push_back(name + "=" + value);
        }
        for (const auto& file : files) {
            args.push_back("-F");
            args.push_back("files=@" + file.path + ";filename=\"" + file.name + "\"");
        }
        // Get passes the options on to curl, and the form parts among them turn the request into a
        // POST.
        return client.Get("/" + repo + "/releases", args);
    }

    // A file of the test's own with the content.
    std::string file(const std::string& name, const std::string& content) {
        // The prefix keeps these files apart from "data", "work" and "clone" in the same
        // directory. Using a name twice overwrites the earlier file.
        const std::string path = dir / ("upload-" + name);
        testing::WriteFile(path, content);
        return path;
    }

    // The id a redirect to a release page names.
    int64_t createdID(const Answer& answer, const std::string& repo = "proj") {
        // The id is what follows the prefix: "/proj/releases/7" loses its first 15 characters and
        // gives 7. The checks are EXPECT because ASSERT cannot be used in a function that returns
        // a value.
        const std::string prefix = "/" + repo + "/releases/";
        const std::string location = answer.Header("location");
        EXPECT_EQ(answer.status, 302) << answer.body;
        EXPECT_TRUE(location.starts_with(prefix)) << location;
        // Without this return a wrong or absent location would reach substr and stoll, which throw
        // on a short or non-numeric text; the failure is already recorded above.
        if (!location.starts_with(prefix)) return 0;
        return std::stoll(location.substr(prefix.size()));
    }

    std::vector<std::string> tags(const std::string& repo) {
        // Asks the bare repository itself and not the server, so it shows what git really holds.
        // Git lists the names in sorted order, which the checks with ElementsAre use.
        auto out = MustGit({"-C", bare(repo), "tag", "-l"});
        std::vector<std::string> list;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) list.push_back(line);
        return list;
    }

    // Declared first and therefore destroyed last, after the server that works inside it.
    TempDir dir;
    std::string data;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> admin;
    // Null until signInAlice has run.
    std::unique_ptr<CookieClient> alice;
    std::unique_ptr<CookieClient> anon;
};

TEST_F(Releases, CreationChecksRunInOrder) {
    serve();
    // The first release in a fresh database has id 1. It also leaves "v1" both as the tag of a
    // release and as a tag in git, which a case below depends on.
    ASSERT_EQ(
        createdID(create(
            *admin, "proj",
            {{"name", "Taken"}, {"create_tag", "on"}, {"tag_name", "v1"}, {"revision", "main"}})),
        1);
    const std::string longTitle(41, 't');
    const std::string longNotes(201, 'n');
    struct Case {
        std::string what;
        FormFields fields;
        int status;
        std::string shows;  // in the body, as the page escapes it
    };
    // Status 200 means the form is shown again with a message. "v1" is taken by a release and in
    // git, and the 422 shows that the release is looked up first; "pre" is taken only in git and
    // gives 200. The length of the tag name is checked even with the box off. A revision that
    // starts with dashes has to be refused as a revision and not reach git as an option.
    const std::vector<Case> cases = {
        {"title too long", {{"name", longTitle}, {"notes", longNotes}}, 422, "Bad Request"},
        {"tag name too long with the box off",
         {{"name", "T"}, {"tag_name", longTitle}, {"notes", longNotes}},
         422,
         "Bad Request"},
        {"notes too long", {{"name", "T"}, {"notes", longNotes}}, 422, "Bad Request"},
        {"blank title",
         {{"name", "   "}, {"notes", " kept notes "}},
         200,
         "Release title is required"},
        {"no tag name",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "  "}, {"revision", "main"}},
         200,
         "Tag name is required when creating a git tag"},
        {"tag name with a blank",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "bad name"}, {"revision", "main"}},
         200,
         "Tag name may only contain letters, digits, dots, hyphens, underscores, and plus signs"},
        {"no revision",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "v2"}, {"revision", " "}},
         200,
         "Revision is required when creating a git tag"},
        {"a release has the tag",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "v1"}, {"revision", "main"}},
         422,
         "A release for this tag already exists"},
        {"git has the tag",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "pre"}, {"revision", "main"}},
         200,
         "Git tag &#34;pre&#34; already exists in this repository"},
        {"unknown revision",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "v3"}, {"revision", " nowhere "}},
         200,
         "&#34;nowhere&#34; is not a valid revision in this repository"},
        {"revision like an option",
         {{"name", "T"}, {"create_tag", "on"}, {"tag_name", "v3"}, {"revision", "--all"}},
         200,
         "&#34;--all&#34; is not a valid revision in this repository"},
    };
    for (const auto& c : cases) {
        auto answer = create(*admin, "proj", c.fields);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_THAT(answer.body, HasSubstr(c.shows)) << c.what;
        // The length refusals answer with a bare error text and no form. The 422 for a tag that
        // already has a release does bring the form back, so the status alone cannot decide this.
        if (c.status != 200 && c.shows == "Bad Request") continue;
        // The form comes back with what was typed, untrimmed.
        for (const auto& [name, value] : c.fields) {
            // The value is compared with its blanks: " nowhere " must return as typed, although
            // the message above it quotes the trimmed "nowhere".
            if (name == "name" || name == "tag_name" || name == "revision") {
                EXPECT_THAT(answer.body, HasSubstr("name=\"" + name + "\"")) << c.what;
                EXPECT_THAT(answer.body, HasSubstr("value=\"" + value + "\"")) << c.what;
            }
            if (name == "notes") {
                // HTML drops a newline that directly follows the opening textarea tag. The page
                // writes one there, so notes that begin with a newline of their own keep it.
                EXPECT_THAT(answer.body, HasSubstr(">\n" + value + "</textarea>")) << c.what;
            }
            if (name == "create_tag") {
                // An empty style means the tag fields are not hidden, as the box came in ticked.
                EXPECT_THAT(answer.body, HasSubstr("id=\"tag-fields-group\" style=\"\""));
            }
        }
    }
    // Only "Taken" from the start exists: no refused case stored a row, and none left a "v2" or
    // "v3" tag behind.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM releases"), "1");
    EXPECT_THAT(tags("proj"), ::testing::UnorderedElementsAre("pre", "v1"));

    // A body that is announced as multipart but is not.
    auto broken = admin->PostRaw("/proj/releases", "garbage",
                                 {"-H", "Content-Type: multipart/form-data; boundary=xyz"});
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.body, "Bad Request\n");
}

TEST_F(Releases, TagFieldsCountOnlyWithTheBoxOn) {
    serve();
    // Any value but "on" leaves the tag fields and the source box unused.
    const int64_t id = createdID(create(*admin, "proj",
                                        {{"name", "  Plain  "},
                                         {"notes", " \n\t "},
                                         {"create_tag", "yes"},
                                         {"tag_name", "v9"},
                                         {"revision", "no such thing"},
                                         {"include_source_code", "on"}}));
    // COALESCE is needed because joining NULL with || makes the whole result NULL. The title is
    // trimmed to "Plain", notes of blanks alone become NULL, and the source box is stored as 0
    // although "on" was sent, since there is no tag to archive.
    EXPECT_EQ(sql(fmt::format("SELECT name || '|' || COALESCE(tag_name, 'NULL') || '|' || "
                              "COALESCE(notes, 'NULL') || '|' || include_source_code FROM "
                              "releases WHERE id = {}",
                              id)),
              "Plain|NULL|NULL|0");
    // No "v9" was made, and the impossible revision raised no error, so neither field was looked
    // at.
    EXPECT_THAT(tags("proj"), ::testing::ElementsAre("pre"));
    // A release without files has no directory.
    EXPECT_FALSE(fs::exists(releases() + "/" + std::to_string(id)));
    auto page = admin->Get("/proj/releases/" + std::to_string(id));
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, Not(HasSubstr("release-notes")));
    EXPECT_THAT(page.body, Not(HasSubstr("Downloads")));
}

// The upload budget is one for every kind of upload: avatars spend it too.
TEST_F(Releases, UploadBudgetIsShared) {
    // The empty map replaces the default argument, so RATE_LIMIT_DISABLED is not set and the
    // budget applies.
    serve({});
    const std::string png = file("a.png", "not really a picture");
    for (int i = 0; i < 5; ++i) {
        // Only the budget matters here, so whatever the server says about this text posing as a
        // picture is fine as long as it is not 429.
        auto avatar = admin->Get("/settings/avatar", {"-F", "avatar=@" + png});
        EXPECT_NE(avatar.status, 429) << i;
    }
    for (int i = 0; i < 5; ++i) {
        // Refused for an empty title, yet counted.
        EXPECT_EQ(create(*admin, "proj", {{"name", ""}}).status, 200) << i;
    }
    // Five avatars and five release posts make ten, so this valid eleventh request is the first
    // one over the budget.
    auto over = create(*admin, "proj", {{"name", "Eleventh"}});
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, "Too many requests. Please slow down.");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM releases"), "0");
}

TEST_F(Releases, TaggedReleaseWithSourceArchives) {
    serve();
    // The blanks around the tag name and the notes must be gone in the row below, while the
    // Markdown is stored as typed and rendered only on the page.
    const int64_t id = createdID(create(*admin, "proj",
                                        {{"name", "Version 1.0"},
                                         {"notes", "  First **stable** release.  "},
                                         {"create_tag", "on"},
                                         {"tag_name", " v1.0 "},
                                         {"revision", "main"},
                                         {"include_source_code", "on"}}));
    EXPECT_EQ(sql(fmt::format("SELECT tag_name || '|' || notes || '|' || include_source_code "
                              "FROM releases WHERE id = {}",
                              id)),
              "v1.0|First **stable** release.|1");
    const std::string path = "/proj/releases/" + std::to_string(id);
    auto page = anon->Get(path);
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<strong>stable</strong>"));
    const auto zip = page.body.find("proj-v1.0.zip</a>");
    const auto gz = page.body.find("proj-v1.0.tar.gz</a>");
    const auto zst = page.body.find("proj-v1.0.tar.zst</a>");
    // The find results are compared as positions, and npos is the largest value. With zip found,
    // zip < gz < zst and zst found, gz must have been found too.
    ASSERT_NE(zip, std::string::npos);
    EXPECT_LT(zip, gz);
    EXPECT_LT(gz, zst);
    ASSERT_NE(zst, std::string::npos);

    const std::string clone = dir / "clone";
    MustGit({"clone", "-q", server->URL("/proj"), clone});
    MustGit({"fetch", "-q", "--tags"}, clone);
    // An annotated tag is an object of type "tag"; a lightweight one would print "commit" here.
    EXPECT_EQ(MustGit({"cat-file", "-t", "v1.0"}, clone), "tag");
    // The tagger is the COMMITTER_NAME given by serve, and the subject of the tag message is the
    // title of the release.
    EXPECT_EQ(
        MustGit({"for-each-ref", "--format=%(taggername)|%(contents:subject)", "refs/tags/v1.0"},
                clone),
        "Release Bot|Version 1.0");
    // The suffix peels the tag down to its commit. Plain "v1.0" would give the id of the tag
    // object, which differs from that of main.
    EXPECT_EQ(MustGit({"rev-parse", "v1.0^{commit}"}, clone),
              MustGit({"rev-parse", "main"}, clone));
    // Saved in the clone because the verification below runs there and names the file by a
    // relative path. It lists the keys whose SSH signatures git accepts, so the tag must be signed
    // with a key the server publishes.
    auto signers =
        testing::Curl({"-o", clone + "/allowed_signers", server->URL("/allowed_signers")});
    ASSERT_EQ(signers.status, 0) << signers.err;
    auto verified = Git({"-c", "gpg.format=ssh", "-c", "gpg.ssh.allowedSignersFile=allowed_signers",
                         "verify-tag", "v1.0"},
                        clone);
    EXPECT_EQ(verified.status, 0) << verified.err;

    auto download = [&](const std::string& name) {
        const std::string out = dir / ("got-" + name);
        // With -f an HTTP error makes curl fail, so an error page is not taken for an archive.
        auto got = testing::Curl({"-fo", out, server->URL(path + "/source/" + name)});
        EXPECT_EQ(got.status, 0) << name << got.err;
        return testing::ReadFile(out);
    };
    auto archive = [&](const std::string& format) {
        const std::string out = dir / ("want." + format);
        // The reference comes from the local git on the clone. Archives of a tag take their file
        // times from the commit, so two runs give the same bytes. No prefix is passed, hence the
        // server's archives must not wrap the files in a directory either.
        MustGit({"archive", "--format=" + format, "--output=" + out, "v1.0"}, clone);
        return testing::ReadFile(out);
    };
    EXPECT_EQ(download("proj-v1.0.zip"), archive("zip"));
    EXPECT_EQ(download("proj-v1.0.tar.gz"), archive("tar.gz"));
    download("proj-v1.0.tar.zst");
    // Git has no built-in tar.zst format to compare with, and compressed bytes depend on the
    // compressor's settings, so the archive is unpacked and compared as a plain tar.
    auto unpacked =
        RunProcess({"zstd", "-dqf", dir / "got-proj-v1.0.tar.zst", "-o", dir / "got.tar"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(testing::ReadFile(dir / "got.tar"), archive("tar"));
}

TEST_F(Releases, AssetNamesAreStoredSafely) {
    serve();
    const std::string content = file("content", "asset bytes\n");
    // Sent name, then stored name. Only the last path component counts, and names of nothing but
    // dots or slashes become "_". Each other character is replaced by one underscore without
    // merging runs, so " (" gives two, while the two bytes of the accented letter count as one
    // character. The last name shrinks from 307 to 255 bytes: 248 letters plus the 7 of ".tar.gz".
    const std::vector<std::pair<std::string, std::string>> names = {
        {"My File (1).tar.gz", "My_File__1_.tar.gz"},
        {"../../x.bin", "x.bin"},
        {"..", "_"},
        {"...", "_"},
        {"caf\xC3\xA9.txt", "caf_.txt"},
        {"///", "_"},
        // Cut as browsers cut a download's name: to 255 bytes, the extension kept.
        {std::string(300, 'n') + ".tar.gz", std::string(248, 'n') + ".tar.gz"},
    };
    for (const auto& [sent, stored] : names) {
        // The same title is used for each round, as titles need not be unique.
        const int64_t id =
            createdID(create(*admin, "proj", {{"name", "Names"}}, {{content, sent}}));
        // The content is 12 bytes long, newline included. A second asset row would add a line and
        // break the comparison.
        EXPECT_EQ(sql(fmt::format("SELECT filename || '|' || size FROM release_assets WHERE "
                                  "release_id = {}",
                                  id)),
                  stored + "|12")
            << sent;
        const std::string onDisk = releases() + "/" + std::to_string(id) + "/assets/" + stored;
        EXPECT_EQ(testing::ReadFile(onDisk), "asset bytes\n") << sent;
        EXPECT_EQ(fs::directory_iterator(releases() + "/" + std::to_string(id) + "/assets") ==
                      fs::directory_iterator(),
                  false);
    }

    // Empty parts (a file input left empty) neither become assets nor make a directory.
    const std::string empty = file("empty", "");
    // The first part has a name but no content, the second has neither. Both are skipped, so an
    // empty file that someone did choose is dropped as well.
    const int64_t none =
        createdID(create(*admin, "proj", {{"name", "Nothing"}}, {{empty, "x.txt"}, {empty, ""}}));
    EXPECT_EQ(sql(fmt::format("SELECT COUNT(*) FROM release_assets WHERE release_id = {}", none)),
              "0");
    EXPECT_FALSE(fs::exists(releases() + "/" + std::to_string(none)));

    // Two names that sanitise alike are refused, and the tag made for them goes again.
    const FormFields tagged = {
        {"name", "Tagged"}, {"create_tag", "on"}, {"tag_name", "v2.0"}, {"revision", "main"}};
    const std::string other = file("other", "other bytes");
    // "a b.txt" is stored as "a_b.txt", the name of the second file. This shows only while the
    // files are handled, after the tag was made, so the tag has to be taken back.
    auto refused = create(*admin, "proj", tagged, {{content, "a b.txt"}, {other, "a_b.txt"}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_THAT(refused.body, HasSubstr("Duplicate asset name"));
    EXPECT_THAT(tags("proj"), ::testing::ElementsAre("pre"));
    // The same tag fields work on the second try only because the refusal removed "v2.0"; a
    // leftover tag would be reported as already existing.
    const int64_t fixed = createdID(
        create(*admin, "proj", tagged, {{content, "a b.txt"}, {other, "c.txt"}, {empty, "e"}}));
    // The inner query fixes the order before group_concat joins the names. The empty part "e" has
    // no entry.
    EXPECT_EQ(sql(fmt::format("SELECT group_concat(filename || ':' || size, ',') FROM (SELECT "
                              "filename, size FROM release_assets WHERE release_id = {} ORDER BY "
                              "id)",
                              fixed)),
              "a_b.txt:12,c.txt:11");
    EXPECT_THAT(tags("proj"), ::testing::ElementsAre("pre", "v2.0"));
    auto page = anon->Get("/proj/releases/" + std::to_string(fixed));
    EXPECT_LT(page.body.find("a_b.txt</a>"), page.body.find("c.txt</a>"));
}

TEST_F(Releases, WriteFailureLeavesNothing) {
    serve();
    const int64_t first = createdID(create(*admin, "proj", {{"name", "First"}}));
    // The next release's directory cannot be made: a regular file has its name.
    const std::string blocked = releases() + "/" + std::to_string(first + 1);
    // "First" has no files, so nothing has needed the releases directory so far and it may be
    // missing.
    fs::create_directories(releases());
    testing::WriteFile(blocked, "in the way");
    const std::string content = file("content", "bytes");
    // The request is valid in itself and fails only when its files are to be written. By then the
    // tag exists, so the row, the asset rows and the tag all have to be undone, as the checks
    // below confirm.
    auto failed = create(*admin, "proj",
                         {{"name", "Second"},
                          {"create_tag", "on"},
                          {"tag_name", "v5"},
                          {"revision", "main"},
                          {"include_source_code", "on"}},
                         {{content, "a.bin"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Internal Server Error\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM releases"), "1");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM release_assets"), "0");
    // The file in the way must still be there as a file, not replaced by a directory.
    EXPECT_FALSE(fs::is_directory(blocked));
    EXPECT_THAT(tags("proj"), ::testing::ElementsAre("pre"));
}

TEST_F(Releases, DownloadsServeOnlyTheReleaseFiles) {
    serve();
    signInAlice();
    // 100000 letters and the 3 of "end" make the 100003 bytes expected in the length header.
    const std::string content = file("payload", std::string(100000, 'p') + "end");
    const int64_t id =
        createdID(create(*admin, "proj", {{"name", "Files"}}, {{content, "payload.bin"}}));
    const int64_t plain = createdID(create(*admin, "proj", {{"name", "No archives"}}));
    const int64_t foreign =
        createdID(create(*admin, "other", {{"name", "Other"}}, {{content, "o.bin"}}), "other");
    const int64_t secret =
        createdID(create(*admin, "hidden", {{"name", "Hidden"}}, {{content, "h.bin"}}), "hidden");
    const std::string base = "/proj/releases/" + std::to_string(id);

    // The range is ignored: the whole file comes with status 200 and without a content-range
    // header.
    auto got = anon->Get(base + "/assets/payload.bin", {"-H", "Range: bytes=0-9"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, testing::ReadFile(content));
    EXPECT_EQ(got.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(got.Header("content-length"), "100003");
    EXPECT_EQ(got.Header("content-disposition"),
              "attachment; filename=\"payload.bin\"; filename*=UTF-8''payload.bin");
    EXPECT_FALSE(got.Has("content-range"));

    // Files that are on disk but are no asset of the release, or belong to another one.
    testing::WriteFile(releases() + "/" + std::to_string(id) + "/assets/extra.bin", "x");
    fs::create_directories(releases() + "/" + std::to_string(plain) + "/source");
    // The release has no source archives, so a file lying in its source directory is not enough
    // for a download.
    testing::WriteFile(releases() + "/" + std::to_string(plain) + "/source/proj-x.zip", "x");
    // The option --path-as-is keeps curl from resolving the dots itself before sending. Three
    // steps up from releases, id and assets lead to the data directory, where the database really
    // lies, so these paths would hit an existing file if they were followed. The others name a
    // file without a row, a release under the wrong repository, a private repository, an id that
    // is no number and an id that does not exist.
    const std::vector<std::pair<std::string, std::vector<std::string>>> hostile = {
        {base + "/assets/..", {"--path-as-is"}},
        {base + "/assets/../../../vellumquire.db", {"--path-as-is"}},
        {base + "/assets/%2e%2e", {}},
        {base + "/assets/..%2F..%2Fvellumquire.db", {}},
        {base + "/assets/..%2F..%2F..%2Fvellumquire.db", {}},
        {base + "/source/..%2F..%2F..%2Fvellumquire.db", {}},
        {base + "/source/%2e%2e", {}},
        {base + "/assets/extra.bin", {}},
        {base + "/assets/", {}},
        {"/proj/releases/" + std::to_string(plain) + "/source/proj-x.zip", {}},
        {"/proj/releases/" + std::to_string(foreign) + "/assets/o.bin", {}},
        {"/other/releases/" + std::to_string(id) + "/assets/payload.bin", {}},
        {"/hidden/releases/" + std::to_string(secret) + "/assets/h.bin", {}},
        {"/proj/releases/x1/assets/payload.bin", {}},
        {"/proj/releases/99999", {}},
    };
    for (const auto& [path, args] : hostile) {
        // Signed in or not, the answer is the same 404, so the private repository does not show
        // that it exists.
        for (auto* client : {anon.get(), alice.get()}) {
            auto answer = client->Get(path, args);
            EXPECT_EQ(answer.status, 404) << path;
            // A SQLite database starts with this word, so its content in an answer would be
            // noticed.
            EXPECT_THAT(answer.body, Not(HasSubstr("SQLite"))) << path;
            EXPECT_FALSE(answer.Has("content-disposition")) << path;
        }
    }
    // The same paths work for those who may see them.
    EXPECT_EQ(admin->Get("/hidden/releases/" + std::to_string(secret) + "/assets/h.bin").status,
              200);
    EXPECT_EQ(anon->Get("/other/releases/" + std::to_string(foreign) + "/assets/o.bin").status,
              200);
}

TEST_F(Releases, DeletionAndWhoMayDelete) {
    serve();
    signInAlice();
    const std::string content = file("content", "bytes");
    const int64_t id = createdID(create(*admin, "proj",
                                        {{"name", "Gone soon"},
                                         {"create_tag", "on"},
                                         {"tag_name", "v7"},
                                         {"revision", "main"},
                                         {"include_source_code", "on"}},
                                        {{content, "a.bin"}}));
    // Holds an id and hides the fixture's method of the same name for the rest of this test.
    const int64_t bare = createdID(create(*admin, "proj", {{"name", "No files"}}));
    const std::string dirPath = releases() + "/" + std::to_string(id);
    // Makes sure there is a directory to remove, or the check after the deletion would prove
    // nothing.
    ASSERT_TRUE(fs::is_directory(dirPath + "/source"));

    auto path = [](int64_t release) {
        return "/proj/releases/" + std::to_string(release) + "/delete";
    };
    auto anonymous = anon->Post(path(id), {});
    EXPECT_EQ(anonymous.status, 302);
    EXPECT_EQ(anonymous.Header("location"), "/login");
    EXPECT_EQ(alice->Post(path(id), {}).status, 403);
    EXPECT_THAT(alice->Get("/proj/releases/" + std::to_string(id)).body,
                Not(HasSubstr("Delete release")));
    EXPECT_THAT(alice->Get("/proj/releases").body, Not(HasSubstr("New release")));
    EXPECT_EQ(alice->Get("/proj/releases/new").status, 403);
    // Both releases are still there after the refused requests of the visitor and of alice.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM releases"), "2");

    EXPECT_THAT(admin->Get("/proj/releases/" + std::to_string(id)).body,
                HasSubstr("Delete release"));
    // The second release has no directory, so deleting must also work when there are no files to
    // remove.
    for (int64_t release : {id, bare}) {
        auto deleted = admin->Post(path(release), {});
        EXPECT_EQ(deleted.status, 302);
        EXPECT_EQ(deleted.Header("location"), "/proj/releases");
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM releases"), "0");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM release_assets"), "0");
    EXPECT_FALSE(fs::exists(dirPath));
    // Deleting a release removes its rows and files but leaves its git tag.
    EXPECT_THAT(tags("proj"), ::testing::ElementsAre("pre", "v7"));
    // A repeated deletion finds no release and is answered as not found.
    EXPECT_EQ(admin->Post(path(id), {}).status, 404);
}

TEST_F(Releases, DatabaseFailuresAnswerInternalServerError) {
    serve();
    const std::string content = file("content", "bytes");
    const int64_t id = createdID(
        create(*admin, "proj", {{"name", "Kept"}, {"revision", "main"}}, {{content, "a.bin"}}));
    // Every statement on releases fails from here on, as it would on a broken database.
    sql("ALTER TABLE releases RENAME TO releases_gone");
    const std::string base = "/proj/releases/" + std::to_string(id);
    // The list is evaluated from left to right before the loop starts, so all five requests have
    // been answered when the first check runs. They cover the list, the page, a download, creation
    // and deletion.
    for (const Answer& answer :
         {admin->Get("/proj/releases"), admin->Get(base), admin->Get(base + "/assets/a.bin"),
          create(*admin, "proj", {{"name", "New"}}), admin->Post(base + "/delete", {})}) {
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "Internal Server Error\n");
    }
}

TEST_F(Releases, Paging) {
    serve();
    auto empty = anon->Get("/proj/releases");
    EXPECT_EQ(empty.status, 200);
    EXPECT_THAT(empty.body, HasSubstr("No releases yet."));
    EXPECT_THAT(empty.body, Not(HasSubstr("pagination")));
    // The rows go in directly, all with the same time, so the order on the pages cannot come from
    // the time and has to follow the order of insertion. With 20 releases to a page, 21 is the
    // smallest number that needs a second one.
    for (int i = 1; i <= 21; ++i) {
        sql(
            fmt::format("INSERT INTO releases (repo_id, name, created_at) VALUES ((SELECT id FROM "
                        "repositories WHERE name = 'proj'), 'Release number {}', "
                        "'2024-02-01T00:00:00.000Z')",
                        i));
    }
    // Newest first: the first page holds 21 down to 2, the second 1 alone.
    for (const std::string query : {"", "?page=0", "?page=-3", "?page=abc", "?page=1"}) {
        // Zero, negative and non-numeric pages are treated like the first page.
        auto page = anon->Get("/proj/releases" + query);
        EXPECT_EQ(page.status, 200);
        EXPECT_THAT(page.body, HasSubstr(">Release number 21<")) << query;
        // The angle brackets delimit the title: without them "Release number 2" would also match
        // 20 and 21, and "Release number 1" would match 10 to 19.
        EXPECT_THAT(page.body, HasSubstr(">Release number 2<")) << query;
        EXPECT_THAT(page.body, Not(HasSubstr(">Release number 1<"))) << query;
        EXPECT_THAT(page.body, HasSubstr("/proj/releases?page=2")) << query;
    }
    for (const std::string query : {"?page=2", "?page=99"}) {
        // A page beyond the end shows the last one, so 99 gives the same as 2.
        auto page = anon->Get("/proj/releases" + query);
        EXPECT_THAT(page.body, HasSubstr(">Release number 1<")) << query;
        EXPECT_THAT(page.body, Not(HasSubstr(">Release number 2<"))) << query;
    }
}

// Start-up brings directories and rows into agreement, but never takes a missing releases
// directory for every release having lost its files.
TEST_F(Releases, StartupReconciliation) {
    serve();
    const std::string content = file("content", "kept bytes");
    // Release 1 keeps an asset, 2 keeps nothing, 3 keeps an asset.
    ASSERT_EQ(createdID(create(*admin, "proj", {{"name", "One"}}, {{content, "one.bin"}})), 1);
    ASSERT_EQ(createdID(create(*admin, "proj", {{"name", "Two"}})), 2);
    ASSERT_EQ(createdID(create(*admin, "proj", {{"name", "Three"}}, {{content, "three.bin"}})), 3);
    auto ids = [&] { return sql("SELECT group_concat(id, ',') FROM releases"); };

    struct Step {
        std::string what;
        std::function<void()> before;
        std::vector<std::string> present;  // names in the releases directory afterwards
        std::string rows;
        std::string logs;                      // a line the start-up wrote, when not empty
        // The default lets steps without downloads leave this out.
        std::vector<std::string> served = {};  // asset paths that download afterwards
    };
    const std::string r = releases();
    // The steps build on one another, so their order matters: the file "12" of the second step is
    // still there in the last. With all directories gone, the rows of 1 and 3 are kept and
    // counted; with only 3 gone, its row is removed. Release 2 has no assets and therefore no
    // directory to miss, so its row stays throughout.
    const std::vector<Step> steps = {
        {"orphans",
         [&] {
             fs::create_directories(r + "/12/assets");
             // Equal to 1 as a number but not the name of release 1's directory, so it counts as
             // an orphan, whereas "tmp" is no number and is left alone.
             fs::create_directories(r + "/001");
             fs::create_directories(r + "/tmp");
         },
         {"1", "3", "tmp"},
         "1,2,3",
         "Removed orphaned release directory: 001"},
        {"a regular file",
         [&] { testing::WriteFile(r + "/12", "a file"); },
         {"1", "12", "3", "tmp"},
         "1,2,3",
         ""},
        {"everything moved away",
         [&] { fs::rename(r, data + "/releases-away"); },
         {},
         "1,2,3",
         "Kept 2 release record(s) without a directory"},
        {"moved back",
         [&] {
             // The start-up of the previous step made a new, empty directory under this name,
             // which has to give way to the one moved back.
             fs::remove_all(r);
             fs::rename(data + "/releases-away", r);
         },
         {"1", "12", "3", "tmp"},
         "1,2,3",
         "",
         {"/proj/releases/1/assets/one.bin", "/proj/releases/3/assets/three.bin"}},
        {"one removed by hand",
         [&] { fs::remove_all(r + "/3"); },
         {"1", "12", "tmp"},
         "1,2",
         "Removed 1 stale release record(s)",
         {"/proj/releases/1/assets/one.bin"}},
    };
    for (const auto& step : steps) {
        // Runs while the previous server is still up, since serve stops it only afterwards; what
        // is checked is the work of the next start.
        step.before();
        serve();
        std::vector<std::string> names;
        // The iterator throws when the directory is missing, so a start-up must also have made it
        // again after it was moved away.
        for (const auto& entry : fs::directory_iterator(r)) {
            names.push_back(entry.path().filename());
        }
        // Directory order is unspecified. Names are sorted as text, which puts "12" between "1"
        // and "3" as in the expected lists.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, step.present) << step.what;
        EXPECT_EQ(ids(), step.rows) << step.what;
        if (!step.logs.empty()) {
            // serve made a new process object, so only the output of this start is searched.
            EXPECT_THAT(server->Err(), HasSubstr(step.logs)) << step.what;
        }
        EXPECT_THAT(server->Err(), Not(HasSubstr("release sync:"))) << step.what;
        for (const auto& path : step.served) {
            auto got = anon->Get(path);
            EXPECT_EQ(got.status, 200) << step.what << " " << path;
            EXPECT_EQ(got.body, "kept bytes") << step.what << " " << path;
        }
    }
}

}  // namespace
}  // namespace vq
