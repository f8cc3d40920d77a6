// The process entry: command line, common start, then `init` or serving.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avatar/avatar.hpp"
#include "base/admission.hpp"
#include "base/alloc.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/progress_floor.hpp"
#include "base/random.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "highlight/highlight.hpp"
#include "http/server.hpp"
#include "markdown/markdown.hpp"
#include "password/password.hpp"
#include "proc/process.hpp"
#include "sshd/server.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "web/sync.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: vellumquire [command]\n"
    "\n"
    "Commands:\n"
    "  (none)  start the HTTP and SSH servers\n"
    "  init    create the admin account (password from ADMIN_PASSWORD, else random and printed "
    "once)\n"
    "\n"
    "Configuration comes from environment variables. See README.md.\n";

// The soft descriptor limit raised to the hard one: the usual 1024 is far below what a busy
// server holds in connections, files and git pipes at once.
void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        vq::Log("raising the open file limit: {}", std::strerror(errno));
    }
}

void writeStderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Options end at the first argument that is not one, or at a lone "--", which is dropped.
// No option is defined, so every option is either a request for help or an error. Returns the
// arguments left, or exits.
std::vector<std::string> parseCommandLine(int argc, char** argv) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") {
            ++i;
            break;
        }
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            writeStderr(fmt::format("bad flag syntax: {}\n", arg));
            writeStderr(kUsage);
            std::exit(2);
        }
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help") {
            writeStderr(kUsage);
            std::exit(0);
        }
        writeStderr(fmt::format("flag provided but not defined: -{}\n", name));
        writeStderr(kUsage);
        std::exit(2);
    }
    return {argv + i, argv + argc};
}

// 26 characters of the base32 alphabet, one random byte each: 130 bits.
std::string randomPassword() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string password;
    for (uint8_t byte : vq::RandomBytes(26)) password += alphabet[byte & 31];
    return password;
}

// Creates the administrator unless one exists. The password is printed only when it was made
// here; a given one is never echoed.
void initAdmin(vq::db::DB& db) {
    const char* given = std::getenv("ADMIN_PASSWORD");
    const bool generated = given == nullptr || *given == '\0';
    const std::string password = generated ? randomPassword() : given;
    auto created = db.InitAdmin(vq::Context::Background(), password, vq::password::HashPassword);
    if (!created) vq::LogFatal("{}", created.error());
    if (!*created) {
        std::fputs("admin account already exists\n", stdout);
    } else if (generated) {
        fmt::print("admin account created, password: {}\n", password);
    } else {
        std::fputs("admin account created\n", stdout);
    }
}

// Server failures posted by the server threads; room for both, so neither ever waits, even
// once the main thread has stopped reading.
class FailureQueue {
public:
    void Post(vq::Error err) {
        std::lock_guard lock(mu_);
        if (errors_.size() < 2) errors_.push_back(std::move(err));
        cv_.notify_all();
    }
    void Wake() {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    }
    // The first failure, or nullopt once the shutdown token is cancelled.
    std::optional<vq::Error> Wait(const vq::Context& shutdown) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !errors_.empty() || shutdown.Done(); });
        if (errors_.empty()) return std::nullopt;
        return errors_.front();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<vq::Error> errors_;
};

// One server per data directory. Everything start-up does first (ending the processes a
// stopped server left, emptying its temporary files, removing git's locks, ending CI runs) is
// right only where no other server is at work, so a second one leaves before it touches
// anything. The kernel drops the lock with its holder, a server killed outright included, and
// no child inherits it, so one left running never keeps the next server out.
void lockDataDir(const std::string& dataDir) {
    const std::string path = vq::JoinPath({dataDir, "vellumquire.lock"});
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) vq::LogFatal("{}", vq::PathError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) vq::LogFatal("{}", vq::PathError("flock", path, errno));
        char holder[32] = {};
        const auto n = ::pread(fd, holder, sizeof holder - 1, 0);
        const auto pid = vq::ParseInt64(vq::TrimSpace(std::string_view(holder, n > 0 ? n : 0)));
        vq::LogFatal("data directory {} is in use by another server{}", dataDir,
                     pid ? fmt::format(" (process {})", *pid) : "");
    }
    // Who holds it, for the refusal of the next; the descriptor stays open until the end.
    const std::string self = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, self.data(), self.size(), 0) < 0) {
        vq::Log("write {}: {}", path, std::strerror(errno));
    }
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// Every child carries the data directory in its environment: a server killed outright cannot
// end its children, so the next one on the same directory ends them before it looks at or
// removes anything they might still be writing.
void endOldChildren(const vq::config::Config& cfg) {
    std::error_code ec;
    const auto dir = std::filesystem::canonical(cfg.DataDir, ec);
    const std::string marker = "VQ_SERVER_DATA_DIR=" + (ec ? cfg.DataDir : dir.string());
    if (const int ended = vq::proc::EndMarkedProcesses(marker, std::chrono::seconds(10))) {
        vq::Log("Ended {} process(es) a previous server left running", ended);
    }
    vq::proc::SetChildMarker(marker);
}

// Temporary files (uploads held aside, scratch trees of edits and patches, git's own) live in
// the data directory: on the file system of the places they end up, off a memory-backed /tmp,
// and emptied here of whatever a stopped process left.
void useOwnTempDir(const vq::config::Config& cfg) {
    // Absolute, as git reads it after changing into a repository.
    std::error_code ec;
    const std::string tmp = std::filesystem::absolute(cfg.DataDir + "/tmp", ec).string();
    std::filesystem::remove_all(tmp, ec);
    if (ec) vq::Log("empty {}: {}", tmp, ec.message());
    if (auto made = vq::MkdirAll(tmp, 0700); !made) vq::LogFatal("{}", made.error());
    ::setenv("TMPDIR", tmp.c_str(), 1);
}

// Serves until a signal or a server failure, shuts down and ends the process. Everything built
// here is used by request threads that may outlive the shutdown deadline, so nothing is torn
// down: the process ends with _exit once the database is closed.
[[noreturn]] void serve(const vq::config::Config& cfg, vq::db::DB& db,
                        const vq::Context& shutdown) {
    for (const char* program : {"git", "ssh-keygen"}) {
        if (!vq::LookPath(program)) vq::LogFatal("missing required command: {}", program);
    }
    // Found out now, not at the first page a visitor asks for.
    auto markdownMode = vq::markdown::LibraryMode();
    if (!markdownMode) vq::LogFatal("markdown: {}", markdownMode.error());
    vq::Log("Markdown: {}", *markdownMode);
    if (auto started = vq::StartDeadlines(); !started) vq::LogFatal("{}", started.error());
    endOldChildren(cfg);
    useOwnTempDir(cfg);
    if (int removed = vq::avatar::RemoveUnfinished(cfg.AvatarsDir()); removed > 0) {
        vq::Log("Removed {} unfinished avatar file(s)", removed);
    }
    vq::ReturnFreedMemory();
    auto* git = vq::gitcmd::New(cfg).release();
    auto* ci = new vq::ci::Runner(cfg, db, git);
    auto* md = vq::markdown::New().release();
    auto* hl = vq::highlight::New(cfg.InlineMaxBytes).release();
    auto* web = new vq::web::Server(cfg, db, *git, ci, md, hl);
    ci->ImportImage = [web](const vq::Context& ctx, const std::string& repo,
                            const std::string& image, const std::vector<std::string>& tags,
                            vq::ci::Source& archive) {
        return web->ImportImage(ctx, repo, image, tags, archive);
    };

    // Built first: the routes decide which repository names can be served.
    const vq::http::Handler handler = web->Router();
    web->SettleRepoMoves(shutdown);
    const auto unservable = [web](std::string_view name) { return web->unservableName(name); };
    if (auto synced = vq::web::SyncRepos(shutdown, cfg, db, *git, unservable); !synced) {
        vq::LogFatal("repo sync: {}", synced.error());
    }
    vq::web::StartStartupLockSweep(shutdown, *git);
    if (auto settled = web->SettlePatchMerges(shutdown); !settled) {
        vq::Log("settle patch merges: {}", settled.error());
    }
    if (auto synced = web->SyncReleases(shutdown); !synced) {
        vq::Log("release sync: {}", synced.error());
    }

    // Deleted repositories whose removal was cut short.
    git->EmptyTrash();

    if (auto swept = web->SweepRegistry(shutdown); !swept) {
        vq::Log("registry sweep: {}", swept.error());
    }

    // Only the rows now: the engine's sweep waits for the listener, as an engine that never
    // answers holds it to its bound.
    if (auto cancelled = ci->CancelStaleRuns(shutdown); !cancelled) {
        vq::Log("cancel stale ci runs: {}", cancelled.error());
    }
    vq::web::StartSessionCleanup(shutdown, db, *git);

    auto* failures = new FailureQueue;
    auto wake = shutdown.OnCancel([failures] { failures->Wake(); });

    // Both listeners draw on the same descriptors and tasks, and hold clients that stop taking
    // what they are sent to the same floor.
    const int places = vq::ConnectionPlaces(vq::ReadProcessLimits());
    const vq::SendFloor sendFloor = vq::ConfiguredSendFloor();
    vq::sshd::Server* sshServer = nullptr;
    if (!cfg.SSHDisabled) {
        sshServer = new vq::sshd::Server(cfg, db, *git);
        sshServer->SetPlaces(vq::SSHPlaces(places));
        sshServer->Floor = sendFloor;
        sshServer->OnPush = [git, &db](int64_t repoID, const std::string& repo,
                                       std::string_view captured) {
            git->InvalidateRefCache(repo);
            vq::web::SettleFirstPush(vq::Context::Background(), db, *git, repoID, captured);
        };
        sshServer->TriggerForPush = [ci](int64_t repoID, const std::string&, std::string captured) {
            ci->TriggerInBackground(repoID, std::move(captured));
        };
        auto started = vq::StartDetached([sshServer, failures] {
            auto served = sshServer->ListenAndServe();
            failures->Post(served ? vq::sshd::ErrServerClosed : vq::Wrap(served.error(), "ssh"));
        });
        if (!started) failures->Post(vq::Wrap(started.error(), "ssh"));
    }

    vq::Log("Vellumquire running at http://{}:{}", hostName(), cfg.Port);
    auto* httpServer = new vq::http::Server(
        {.addr = ":" + std::to_string(cfg.Port),
         .handler = handler,
         .readHeaderTimeout = std::chrono::seconds(30),
         .idleTimeout = std::chrono::seconds(120),
         .sendMinRate = sendFloor.minRate,
         .sendRateWindow = sendFloor.window,
         .maxConns = places - (sshServer != nullptr ? vq::SSHPlaces(places) : 0),
         .requestClient = vq::web::requestClients(cfg),
         .account = &web->pageRoom});
    auto started =
        vq::StartDetached([httpServer, failures] { failures->Post(httpServer->ListenAndServe()); });
    if (!started) failures->Post(vq::Wrap(started.error(), "http"));
    ci->SweepStaleRunsInBackground(shutdown);

    int status = 0;
    if (auto failure = failures->Wait(shutdown); !failure) {
        vq::Log("shutting down");
    } else if (!vq::Is(*failure, vq::http::ErrServerClosed) &&
               !vq::Is(*failure, vq::sshd::ErrServerClosed)) {
        vq::Log("server stopped: {}", *failure);
        status = 1;
    }

    auto [deadline, release] = vq::WithTimeout(vq::Context::Background(), std::chrono::seconds(10));
    if (auto stopped = httpServer->Shutdown(deadline); !stopped) {
        vq::Log("http shutdown: {}", stopped.error());
    }
    release();
    if (sshServer != nullptr) {
        if (auto closed = sshServer->Close(); !closed) vq::Log("ssh shutdown: {}", closed.error());
    }

    db.Close();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    vq::TuneAllocator();
    raiseFileLimit();
    auto args = parseCommandLine(argc, argv);
    const bool init = args.size() == 1 && args[0] == "init";
    if (!args.empty() && !init) {
        writeStderr(fmt::format("unknown arguments: {}\n\n{}", vq::Join(args, " "), kUsage));
        return 2;
    }

    auto cfg = vq::config::Load();
    if (!cfg) vq::LogFatal("{}", cfg.error());
    if (!init) {
        if (auto made = vq::MkdirAll(cfg->DataDir, 0755); !made) vq::LogFatal("{}", made.error());
        lockDataDir(cfg->DataDir);
    }
    for (const auto& dir : {cfg->DataDir, cfg->ReposDir(), cfg->AvatarsDir(), cfg->ReleasesDir(),
                            cfg->CIArtifactsDir()}) {
        if (auto made = vq::MkdirAll(dir, 0755); !made) vq::LogFatal("{}", made.error());
    }
    auto opened = vq::db::Open(cfg->DBPath());
    if (!opened) vq::LogFatal("{}", opened.error());
    auto& db = **opened;
    auto shutdown = vq::ShutdownOnSignals();

    if (!init) serve(*cfg, db, shutdown);
    initAdmin(db);
    db.Close();
    return 0;
}
