// Who may sign in, which commands run, and the refusals a git client shows.
#include "sshd/fixture.hpp"

namespace vq::sshd::testing {
namespace {

// The strings AddUser returns are paths of private key files, with the public half beside them
// under .pub, so they serve as the identity that Ssh and Git sign in with.
class AccessTest : public SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        AddRepo("public", false);
        AddRepo("secret", true);
        admin = AddUser("admin");
        alice = AddUser("alice");
    }

    std::string admin, alice;
};

// The shared answer to a command line that does not parse: another program, a missing name, a name
// with a slash in it, or text after the quoted name.
constexpr const char* kUnsupported =
    "error: only git-upload-pack and git-receive-pack are supported\n";

TEST_F(AccessTest, RefusalsReachTheClientWithStatus128) {
    struct Case {
        std::string command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ls -la", kUnsupported},
        {"git-upload-archive 'public'", kUnsupported},
        {"git-upload-pack", kUnsupported},
        {"git-upload-pack 'a/b'", kUnsupported},
        {"git-upload-pack 'public'; rm -rf /", kUnsupported},
        {"", kUnsupported},  // a shell request
        {"git-upload-pack '..'", "error: invalid repository name\n"},
        {"git-upload-pack 'v2'", "error: invalid repository name\n"},
        {"git-upload-pack 'missing'", "error: repository not found\n"},
        {"git-receive-pack 'public'", "error: push access denied\n"},
        {"git-upload-pack 'secret'", "error: repository access denied\n"},
        // The push check comes first.
        {"git-receive-pack 'secret'", "error: push access denied\n"},
    };
    for (const auto& c : cases) {
        auto r = Ssh(alice, c.command);
        // ssh passes on the remote command's exit status, so 128 shows that the sign-in worked and
        // the server refused the command itself.
        EXPECT_EQ(r.status, 128) << c.command;
        EXPECT_EQ(r.err, c.message) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
    }
    // Two of the cases ask for git-receive-pack, and neither may leave a push behind.
    EXPECT_TRUE(Pushes().empty());
}

TEST_F(AccessTest, GitClientsShowTheRefusal) {
    // Calls that are expected to fail pass false as the last argument and check the status
    // themselves.
    auto push = Git({"-C", tmp / "seed-public", "push", Url("public"), "main"}, alice, false);
    EXPECT_NE(push.status, 0);
    // Searched for rather than compared whole, because git adds lines of its own around the
    // server's message.
    EXPECT_NE(push.err.find("error: push access denied"), std::string::npos) << push.err;
    auto clone = Git({"clone", "-q", Url("secret"), tmp / "secret"}, alice, false);
    EXPECT_NE(clone.status, 0);
    EXPECT_NE(clone.err.find("error: repository access denied"), std::string::npos) << clone.err;
    // The failed clone must leave nothing here, as the administrator's clone below goes to the
    // same path.
    EXPECT_FALSE(std::filesystem::exists(tmp / "secret"));
    // The administrator reads private repositories.
    Git({"clone", "-q", Url("secret"), tmp / "secret"}, admin);
    EXPECT_EQ(vq::testing::ReadFile(tmp / "secret/README.md"), "# secret\n");
}

TEST_F(AccessTest, CommandFormsNameTheSameRepository) {
    // Quotes, a leading slash, a .git suffix, a tab as separator and surrounding white space all
    // have to lead to the same name.
    for (std::string command : {"git-upload-pack 'public'", "git-upload-pack public",
                                "git-upload-pack '/public.git'", "git-upload-pack /public",
                                "git-upload-pack\t'public.git'", "  git-upload-pack 'public'\n"}) {
        // The input 0000 is git's flush packet: the client asks for no objects, so git-upload-pack
        // lists its refs and ends with status 0.
        auto r = Ssh(alice, command, {}, "git", "0000");
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_NE(r.out.find(" refs/heads/main"), std::string::npos) << command;
    }
}

TEST_F(AccessTest, ProtocolRequestReachesGitOnlyWhenWellFormed) {
    auto v2 = Ssh(alice, "git-upload-pack 'public'", {"-o", "SetEnv=GIT_PROTOCOL=version=2"}, "git",
                  "0000");
    EXPECT_EQ(v2.status, 0) << v2.err;
    // A packet starts with its length in four hex digits, which count themselves: 000e is 14, that
    // is 4 for the digits and 10 for "version 2" with its newline.
    EXPECT_EQ(v2.out.substr(0, 14), "000eversion 2\n");
    // The inner quotes keep ssh from splitting the value at the space. A malformed value is
    // dropped without ending the session, so git answers with the plain ref listing.
    auto spaced = Ssh(alice, "git-upload-pack 'public'",
                      {"-o", "SetEnv=GIT_PROTOCOL=\"version=2 x\""}, "git", "0000");
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_EQ(spaced.out.find("version 2"), std::string::npos);
    EXPECT_NE(spaced.out.find(" refs/heads/main"), std::string::npos);
}

TEST_F(AccessTest, OnlyARegisteredSignedKeyOfAnApprovedAccountSignsIn) {
    std::string stranger = NewKey("stranger");
    std::string pending = AddUser("pat", true);
    // The public half of the administrator's key without its private half: ssh offers it,
    // but cannot sign with it.
    std::string probe = tmp / "probe";
    std::filesystem::copy_file(admin + ".pub", probe + ".pub");
    struct Case {
        std::string what, key, user;
    };
    for (const auto& c : std::vector<Case>{{"unregistered key", stranger, "git"},
                                           {"pending account", pending, "git"},
                                           {"user other than git", admin, "admin"},
                                           {"offered but not signed", probe, "git"}}) {
        auto r = Ssh(c.key, "git-upload-pack 'public'", {}, c.user, "0000");
        // 255 is the status of ssh itself when it gets no session, unlike the 128 of a refused
        // command.
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
    auto clone = Git({"clone", "-q", Url("public"), tmp / "p"}, pending, false);
    EXPECT_NE(clone.status, 0);
    // Approval makes the same key work.
    auto user = database->UserByName(Context::Background(), "pat");
    // Two checks: the lookup did not fail, and it found an account.
    ASSERT_TRUE(user && *user);
    ASSERT_TRUE(database->ApprovePendingUser(Context::Background(), (*user)->ID));
    Git({"clone", "-q", Url("public"), tmp / "p"}, pending);
}

TEST_F(AccessTest, StoredKeyMustMatchTheOfferedKey) {
    // A row whose fingerprint names the offered key but whose text is another key.
    std::string offered = NewKey("offered");
    std::string other = NewKey("other");
    Context ctx = Context::Background();
    auto id = database->CreateUser(ctx, "bob", std::nullopt, db::NowISO(), false, std::nullopt);
    ASSERT_TRUE(id);
    // The fingerprint is that of the offered key and the text that of the other, so a lookup by
    // fingerprint alone would let the offered key in.
    ASSERT_TRUE(database->CreateSSHKey(ctx, *id, "mixed", vq::testing::ReadFile(other + ".pub"),
                                       KeyFingerprint(offered), db::NowISO()));
    auto r = Ssh(offered, "git-upload-pack 'public'", {}, "git", "0000");
    EXPECT_EQ(r.status, 255) << r.err;
}

TEST_F(AccessTest, DatabaseFailureIsAnInternalError) {
    // Only the repositories table goes away, so alice can still sign in and the failure comes when
    // the command looks up its repository.
    auto broken = database->Exec(Context::Background(), "ALTER TABLE repositories RENAME TO gone");
    ASSERT_TRUE(broken) << broken.error().Message();
    auto r = Ssh(alice, "git-upload-pack 'public'");
    EXPECT_EQ(r.status, 128);
    // Compared whole, so that no text of the database error can reach the client.
    EXPECT_EQ(r.err, "error: internal error\n");
}

}  // namespace
}  // namespace vq::sshd::testing
