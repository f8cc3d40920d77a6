// Races through the binary, each landing at a moment the test holds open: a second server
// started on a data directory in use, a start after a kill, and renames and deletions that
// meet pushes over HTTP and SSH. Hooks hold the moments (the client's pre-push hook, the
// server's pre-receive and reference-transaction hooks, a transport that stops reading) until
// the test lets them go, so no case hangs on timing; pushes of about 100 MB race as they come,
// and what must hold either way is checked.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/random.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "e2e/site.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::CookieClient;
using ::testing::HasSubstr;
using testing::MustGit;
using ::testing::Not;
using testing::ProcessResult;
using testing::ServerProcess;
using testing::Site;
using testing::TempDir;
using testing::WriteFile;

// Waits until `done` holds; false after two minutes.
template <class F>
bool awaitThat(F done) {
    for (auto giveUp = vq::testing::Deadline(120s).At(); !done();) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void writeScript(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// A moment a hook or a transport holds open: `reached` appears once it is there, and it lasts
// until the test lets it go.
struct Pause {
    std::string dir;
    explicit Pause(std::string at) : dir(std::move(at)) { fs::create_directories(dir); }
    std::string reached() const { return dir + "/reached"; }
    bool await() const {
        return awaitThat([&] { return fs::exists(reached()); });
    }
    void release() const { WriteFile(dir + "/go", ""); }
    // Shell lines that mark the moment reached and wait there.
    std::string stop() const {
        return ": > '" + reached() + "'\nwhile [ ! -e '" + dir + "/go' ]; do sleep 0.05; done\n";
    }
    // A hook that stops there once `when` (a shell test) holds; hooks read their input first.
    std::string hook(const std::string& when = "true") const {
        return "#!/bin/sh\n" + when + " || exit 0\ncat >/dev/null\n" + stop();
    }
};

// A bare repository whose main holds `commits` commits, each adding a file of `bytes` random
// bytes, which pack no smaller: made with git fast-import in a second or two.
void randomHistory(const std::string& gitDir, int commits, size_t bytes) {
    MustGit({"init", "-q", "--bare", "-b", "main", gitDir});
    std::string stream;
    stream.reserve(static_cast<size_t>(commits) * (bytes + 200));
    std::string content(bytes, '\0');
    for (int i = 1; i <= commits; ++i) {
        stream += fmt::format(
            "commit refs/heads/main\ncommitter Ada <ada@example.org> {} +0000\ndata 10\n"
            "commit {:03}\nM 100644 inline file{:03}.bin\ndata {}\n",
            1700000000 + i, i, i, bytes);
        FillRandom(content.data(), content.size());
        stream += content;
        stream += '\n';
    }
    MustGit({"-C", gitDir, "fast-import", "--quiet"}, "", {}, stream);
}

bool running(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

enum class Change { rename, removal, format };

// The administrator's change of the repository's directory: a rename to the name with "-new"
// appended, the deletion, or a new hash format.
Answer change(Site& site, const std::string& name, Change what) {
    switch (what) {
        case Change::rename:
            return site.admin->Post("/" + name + "/settings/rename", {{"new_name", name + "-new"}});
        case Change::removal:
            return site.admin->Post("/" + name + "/settings/delete", {});
        case Change::format:
            break;
    }
    return site.admin->Post("/" + name + "/settings/object-format", {{"object_format", "sha256"}});
}

// A second server started on the directory while the first serves a clone of a large history,
// receives an upload and holds a git lock: it leaves with its line and status 1, and the
// first finishes all of it as if nothing had happened.
TEST(ServerRaces, ASecondServerLeavesTheDataDirectoryInUseAlone) {
    Site site;
    randomHistory(site.bare("hist"), 100, 1 << 20);
    ASSERT_NO_FATAL_FAILURE(site.serve());
    ServerProcess& first = *site.server;

    // A clone whose transport stops reading a few MiB in: the server's git waits to write the
    // rest of about 100 MB.
    Pause clone(site.dir / "clone-moment");
    const std::string pausingSSH = site.dir / "pausing-ssh";
    // dd passes on each read at once; git is told the variant, so that it does not first ask
    // the command what it is through the same pause.
    writeScript(pausingSSH, "#!/bin/sh\n" + site.ssh +
                                " \"$@\" | { dd bs=65536 count=64 2>/dev/null\n" + clone.stop() +
                                "exec cat; }\n");
    auto cloning = std::async(std::launch::async, [&] {
        return testing::Git({"clone", "-q", site.sshRemote("hist"), site.dir / "clone"}, "",
                            {{"GIT_SSH_COMMAND", pausingSSH}, {"GIT_SSH_VARIANT", "ssh"}}, "",
                            300s);
    });
    // An upload sent but for its last bytes, held by the server in a part file.
    const std::string boundary = "race-boundary";
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHeld\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"patch_file\"; filename=\"big.patch\"\r\n"
        "Content-Type: text/x-patch\r\n\r\n" +
        testing::BigPatch('u') + "\r\n--" + boundary + "--\r\n";
    const int upload = testing::ConnectFrom("127.0.0.1", first.Port());
    ASSERT_GE(upload, 0);
    ASSERT_NO_FATAL_FAILURE(sendAll(
        upload,
        fmt::format("POST /hist/patches HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session={}\r\n"
                    "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: "
                    "{}\r\nConnection: close\r\n\r\n",
                    site.admin->Cookie("session").value_or(""), boundary, body.size())));
    ASSERT_NO_FATAL_FAILURE(sendAll(upload, std::string_view(body).substr(0, body.size() - 4096)));
    const std::string tmp = site.data + "/tmp";
    ASSERT_TRUE(awaitThat([&] { return !fs::is_empty(tmp); }));
    // A lock of a git at work, as git leaves it while it updates a branch.
    const std::string lock = site.bare("hist") + "/refs/heads/live.lock";
    WriteFile(lock, "");
    ASSERT_TRUE(clone.await());

    testing::ProcessOptions second;
    second.env = {{"DATA_DIR", site.data},
                  {"PORT", std::to_string(first.Port())},
                  {"SSH_DISABLED", std::nullopt},
                  {"SSH_PORT", site.sshPort},
                  {"CI_DOCKER_SOCKET", first.Env("CI_DOCKER_SOCKET")}};
    auto refused = testing::RunProcess({testing::Binary()}, second);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(fmt::format(
                                 "data directory {} is in use by another server (process {})\n",
                                 site.data, first.Pid())));
    EXPECT_THAT(refused.err, Not(HasSubstr("Ended")));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(fs::is_empty(tmp)) << "the upload's part";

    // The upload ends first: held while the clone ran on, it met the server's deadline for a
    // stalled body on a loaded machine, whose answer is the form again.
    ASSERT_NO_FATAL_FAILURE(sendAll(upload, std::string_view(body).substr(body.size() - 4096)));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(upload, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(upload);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 302 ")) << answer.substr(0, 300);
    clone.release();
    auto cloned = cloning.get();
    EXPECT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(MustGit({"-C", site.dir / "clone", "rev-list", "--count", "main"}), "100");
    EXPECT_THAT(first.Err(), Not(HasSubstr("failed for hist")));
    fs::remove(lock);
    EXPECT_EQ(first.Stop(), 0) << first.Err();
}

// A server killed outright leaves a child running (a push's hook): the next start ends it and
// serves, as it always has.
TEST(ServerRaces, AStartAfterAKillTakesOver) {
    Site site;
    MustGit({"init", "-q", "--bare", "-b", "main", site.bare("proj")});
    Pause hook(site.dir / "hook-moment");
    writeScript(site.bare("proj") + "/hooks/pre-receive",
                "#!/bin/sh\ncat >/dev/null\necho $$ > '" + hook.dir + "/pid'\n: > '" +
                    hook.reached() + "'\nexec sleep 600\n");
    ASSERT_NO_FATAL_FAILURE(site.serve());
    const std::string work = site.dir / "work";
    MustGit({"init", "-q", "-b", "main", work});
    testing::CommitFiles(work, {{"a.txt", "a\n"}}, "one");
    auto pushing = std::async(std::launch::async, [&] {
        return testing::Git({"push", "-q", site.httpRemote("proj"), "main"}, work);
    });
    ASSERT_TRUE(hook.await());
    const auto child = static_cast<pid_t>(std::stoi(testing::ReadFile(hook.dir + "/pid")));
    EXPECT_EQ(site.server->Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_NE(pushing.get().status, 0);
    EXPECT_TRUE(running(child));

    fs::remove(site.bare("proj") + "/hooks/pre-receive");
    ASSERT_NO_FATAL_FAILURE(site.serve());
    // The hook, and receive-pack when its end has not yet come through.
    EXPECT_THAT(
        site.server->Err(),
        ::testing::ContainsRegex("Ended [12] process\\(es\\) a previous server left running"));
    EXPECT_TRUE(awaitThat([&] { return !running(child); }));
    auto pushed = testing::Git({"push", "-q", site.httpRemote("proj"), "main"}, work);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
}

// Renames and deletions at three moments of a push over each transport: before the pack is
// sent (the client's pre-push hook), with the pack in the server's quarantine (pre-receive) and
// during the reference update (reference-transaction, its locks taken); and a change of hash
// format, which replaces the directory, during a first push. Each push either completes under
// one name or fails plainly; nothing is left at a name, which can be taken again; a restart
// finds nothing to repair.
TEST(ServerRaces, RenamesAndDeletionsMeetingPushes) {
    enum class At { beforePack, quarantine, refUpdate };
    struct Case {
        std::string name;
        bool ssh;
        At at;
        Change what;
        // What the change answered and what became of the push.
        std::string want;
    };
    const std::string inUse =
        "A push or build is using the repository. Try again once it has "
        "finished.";
    const std::string busy = "409 form: " + inUse + " | pushed";
    const std::vector<Case> cases = {
        // Over HTTP nothing works in the directory between the advertisement and the pack.
        {"hb", false, At::beforePack, Change::rename, "renamed | push fails: 404"},
        {"hbd", false, At::beforePack, Change::removal, "deleted | push fails: 404"},
        {"hq", false, At::quarantine, Change::rename, busy},
        {"hr", false, At::refUpdate, Change::removal, busy},
        {"hf", false, At::quarantine, Change::format, "error: " + inUse + " | pushed"},
        // Over SSH one git serves the whole push.
        {"sb", true, At::beforePack, Change::removal, busy},
        {"sq", true, At::quarantine, Change::removal, busy},
        {"sr", true, At::refUpdate, Change::rename, busy},
    };
    Site site;
    const std::string work = site.dir / "work";
    MustGit({"init", "-q", "-b", "main", work});
    testing::CommitFiles(work, {{"a.txt", "a\n"}}, "one");
    const std::string tip = MustGit({"rev-parse", "HEAD"}, work);
    std::vector<std::unique_ptr<Pause>> moments;
    for (const auto& c : cases) {
        MustGit({"init", "-q", "--bare", "-b", "main", site.bare(c.name)});
        moments.push_back(std::make_unique<Pause>(site.dir / ("moment-" + c.name)));
        const Pause& m = *moments.back();
        if (c.at == At::quarantine) {
            writeScript(site.bare(c.name) + "/hooks/pre-receive", m.hook());
        } else if (c.at == At::refUpdate) {
            writeScript(site.bare(c.name) + "/hooks/reference-transaction",
                        m.hook("[ \"$1\" = prepared ]"));
        } else {
            writeScript(site.dir / ("client-hooks-" + c.name) + "/pre-push", m.hook());
        }
    }
    ASSERT_NO_FATAL_FAILURE(site.serve());

    std::vector<std::future<ProcessResult>> pushes;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"push", "-q"};
        if (c.at == At::beforePack) {
            args = {"-c", "core.hooksPath=" + site.dir / ("client-hooks-" + c.name), "push", "-q"};
        }
        args.push_back(c.ssh ? site.sshRemote(c.name) : site.httpRemote(c.name));
        args.push_back("main");
        pushes.push_back(std::async(std::launch::async,
                                    [&, args] { return testing::Git(args, work, site.gitEnv()); }));
    }
    for (const auto& m : moments) ASSERT_TRUE(m->await());
    std::vector<std::future<Answer>> changes;
    for (const auto& c : cases) {
        changes.push_back(
            std::async(std::launch::async, [&] { return change(site, c.name, c.what); }));
    }
    std::vector<std::string> answers;
    for (auto& a : changes) answers.push_back(testing::Notice(a.get()));
    for (const auto& m : moments) m->release();

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto pushed = pushes[i].get();
        std::string row = answers[i];
        if (row.starts_with("success: Repository renamed.")) row = "renamed";
        if (row == "/") row = "deleted";
        row +=
            pushed.status == 0
                ? " | pushed"
                : " | push fails: " +
                      std::string(pushed.err.find("404") != std::string::npos ? "404" : pushed.err);
        EXPECT_EQ(row, c.want) << site.server->Err();

        // The repository holds the push under its name, and the change is done now; or the
        // change was done at once and the push found nothing. The name can be taken again.
        if (pushed.status == 0) {
            EXPECT_EQ(MustGit({"--git-dir=" + site.bare(c.name), "rev-parse", "main"}), tip);
            auto again = change(site, c.name, c.what);
            if (c.what == Change::format) {
                EXPECT_EQ(testing::Notice(again),
                          "error: Only an empty repository can change its hash format.");
                continue;
            }
            EXPECT_EQ(again.status, 302) << testing::Notice(again);
        }
        EXPECT_FALSE(fs::exists(site.bare(c.name))) << "left at the old name";
        auto back =
            c.what == Change::rename
                ? site.admin->Post("/" + c.name + "-new/settings/rename", {{"new_name", c.name}})
                : site.admin->Post("/new", {{"name", c.name}});
        EXPECT_EQ(back.status, 302) << testing::Notice(back);
        EXPECT_TRUE(fs::exists(site.bare(c.name) + "/HEAD"));
    }

    ASSERT_NO_FATAL_FAILURE(site.serve());
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("not registered")));
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("unfinished")));
}

// Pushes of about 100 MB, renamed (over HTTP) and deleted (over SSH) once the client has
// written its pack, while the server takes it in: the action waits for the push or refuses,
// and the push lands whole under one name either way.
TEST(ServerRaces, ALargePushRenamedOrDeletedWhileTheServerTakesItIn) {
    Site site;
    const std::string source = site.dir / "source.git";
    randomHistory(source, 100, 1 << 20);
    const std::string tip = MustGit({"--git-dir=" + source, "rev-parse", "main"});
    for (const char* name : {"big2", "big4"}) {
        MustGit({"init", "-q", "--bare", "-b", "main", site.bare(name)});
    }
    ASSERT_NO_FATAL_FAILURE(site.serve());

    struct Case {
        std::string name;
        bool ssh;
        Change what;
    } cases[] = {{"big2", false, Change::rename}, {"big4", true, Change::removal}};
    std::vector<std::future<ProcessResult>> pushes;
    for (const auto& c : cases) {
        const std::string progress = site.dir / (c.name + ".progress");
        pushes.push_back(std::async(std::launch::async, [&, progress] {
            testing::GitEnv env = site.gitEnv();
            return testing::RunProcess(
                {"sh", "-c", "git push --progress \"$1\" main 2> \"$2\"", "push",
                 c.ssh ? site.sshRemote(c.name) : site.httpRemote(c.name), progress},
                {.env = {{"GIT_SSH_COMMAND", site.ssh}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                 .dir = source,
                 .input = "",
                 .timeout = 600s});
        }));
    }
    std::vector<std::future<Answer>> actions;
    for (const auto& c : cases) {
        const std::string progress = site.dir / (c.name + ".progress");
        ASSERT_TRUE(awaitThat([&] {
            return testing::ReadFile(progress).find("Writing objects: 100%") != std::string::npos;
        }));
        actions.push_back(
            std::async(std::launch::async, [&] { return change(site, c.name, c.what); }));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto pushed = pushes[i].get();
        EXPECT_EQ(pushed.status, 0) << testing::ReadFile(site.dir / (c.name + ".progress"));
        const Answer action = actions[i].get();
        const std::string notice = testing::Notice(action);
        // Refused while the push went on, or done once it had landed.
        if (action.status == 409) {
            EXPECT_THAT(notice, HasSubstr("A push or build is using the repository."));
            EXPECT_EQ(MustGit({"--git-dir=" + site.bare(c.name), "rev-parse", "main"}), tip);
            auto again = change(site, c.name, c.what);
            EXPECT_EQ(again.status, 302) << testing::Notice(again);
        } else {
            EXPECT_EQ(action.status, 302) << notice;
        }
        EXPECT_FALSE(fs::exists(site.bare(c.name))) << "left at the old name";
        const bool renamed = c.what == Change::rename;
        if (renamed) {
            EXPECT_EQ(MustGit({"--git-dir=" + site.bare(c.name + "-new"), "rev-parse", "main"}),
                      tip);
        }
        auto back = renamed ? site.admin->Post("/" + c.name + "-new/settings/rename",
                                               {{"new_name", c.name}})
                            : site.admin->Post("/new", {{"name", c.name}});
        EXPECT_EQ(back.status, 302) << testing::Notice(back);
    }
    ASSERT_NO_FATAL_FAILURE(site.serve());
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("not registered")));
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("unfinished")));
}

}  // namespace
}  // namespace vq
