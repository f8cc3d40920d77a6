// The runner's engine operations against a private podman service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ci/internal.hpp"
#include "engine/fixture.hpp"
#include "support/wait.hpp"

namespace vq::ci {
namespace {

// Covers a pull that works, one the engine reports as failed inside a successful response, and one
// whose registry cannot be reached.
TEST_F(EngineTest, PullFromTheTestRegistry) {
    auto ok = runner->pullImage(ctx, kBusybox);
    EXPECT_TRUE(ok) << ok.error().Message();

    // The engine answers 200 and reports the failure in its progress stream.
    auto missing = runner->pullImage(ctx, "vq-test.invalid/nosuch");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().Message().starts_with("failed to pull image vq-test.invalid/nosuch: "))
        << missing.error().Message();

    auto t0 = std::chrono::steady_clock::now();
    // Nothing is expected to listen on port 1 of the local host, so the connection is refused. The
    // bound below shows that the error comes back without long retries.
    auto refused = runner->pullImage(ctx, "127.0.0.1:1/x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("failed to pull image 127.0.0.1:1/x: "))
        << refused.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// Creates a container with every setting used here and reads it back from the engine, so the
// checks see what the engine took over and not what was sent.
TEST_F(EngineTest, StepContainerCarriesCachesLimitsAndLabel) {
    Config pipeline = busybox();
    pipeline.Cache = {{"/cache/a", 0}, {"/cache/b", 1000}};
    pipeline.CPULimit = 1.5;
    pipeline.MemoryLimit = "64m";
    pipeline.WorkDir = "/work";
    // Run number 7 goes into the container's name, by which it is looked up below.
    auto id = stepContainer(pipeline, 7);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(runner->startContainer(ctx, id));  // already started: 304

    auto info = get("/containers/" + containerName(runner->ServerID(), 7) + "/json");
    auto binds = info["HostConfig"]["Binds"].dump();
    // The volume's name is derived from the server, the repository's id and name, and the path, so
    // two caches of one pipeline get two volumes.
    EXPECT_NE(binds.find(cacheVolumeName(runner->ServerID(), 1, "app", "/cache/a") + ":/cache/a"), std::string::npos)
        << binds;
    EXPECT_NE(binds.find(cacheVolumeName(runner->ServerID(), 1, "app", "/cache/b") + ":/cache/b"), std::string::npos)
        << binds;
    // The engine counts CPUs in billionths: 1.5 * 1000000000 = 1500000000.
    EXPECT_EQ(info["HostConfig"]["NanoCpus"], 1500000000);
    // "64m" is read in binary units: 64 * 1048576 = 67108864 bytes.
    EXPECT_EQ(info["HostConfig"]["Memory"], 67108864);
    EXPECT_EQ(info["HostConfig"]["NetworkMode"], "host");
    EXPECT_EQ(info["Config"]["Labels"]["com.vellumquire.ci"], "1");
    EXPECT_EQ(info["Config"]["WorkingDir"], "/work");

    // A second creation for the same run replaces the first container.
    auto again = runner->createContainer(ctx, 7, 1, "app", pipeline, {});
    ASSERT_TRUE(again) << again.error().Message();
    // The name is the same for both creations, so a different id shows that the container was made
    // anew.
    EXPECT_NE(*again, id);

    // Removal goes by the label and needs neither name nor id, so it also finds the replacement.
    ASSERT_TRUE(runner->removeLabelledContainers(ctx));
    EXPECT_TRUE(containerNames().empty());
}

TEST_F(EngineTest, ExecStreamsExitCodeDirectoryAndEnvironment) {
    auto c = stepContainer(busybox());
    auto r =
        sh(c, "echo out1; echo err1 >&2; echo out2; echo err2 >&2; pwd; echo $GREETING; exit 3",
           nullptr, "/tmp");
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.exitCode, 3);
    // Each stream keeps its order; the two are interleaved as they arrive.
    auto at = [&](std::string_view s) { return r.output.find(s); };
    EXPECT_LT(at("out1\n"), at("out2\n")) << r.output;
    EXPECT_LT(at("err1\n"), at("err2\n")) << r.output;
    // pwd shows the directory passed to the call, and the greeting comes from the environment the
    // container was created with.
    EXPECT_NE(at("/tmp\nhello\n"), std::string::npos) << r.output;

    std::vector<std::string> env = {"ONLY=this"};
    // Variables passed for one command are added to the container's own, so both names expand.
    auto e = runner->exec(ctx, c, {"sh", "-c", "echo $ONLY $GREETING"}, nullptr, "", &env);
    EXPECT_EQ(e.output, "this hello\n");
    EXPECT_EQ(e.exitCode, 0);
}

TEST_F(EngineTest, OutputIsCappedAndReportedLive) {
    auto c = stepContainer(busybox());
    // 3145728 bytes are 3 MiB against a cap of 2 MiB (2097152). The rest, "end" included, is
    // dropped, yet the command runs to its end and its exit code is still reported.
    auto big = sh(c, "head -c 3145728 /dev/zero | tr '\\0' a; echo; echo end");
    EXPECT_EQ(big.exitCode, 0);
    // The marker comes on top of the cap and does not count towards it. ASSERT guards the substr
    // comparison that follows.
    ASSERT_EQ(big.output.size(), size_t(2097152) + logTruncatedMarker.size());
    EXPECT_EQ(big.output.substr(0, 2097152), std::string(2097152, 'a'));
    EXPECT_TRUE(big.output.ends_with(logTruncatedMarker));

    // 30 pieces of 128 KiB, one every 0.2 s: the cap is passed after about 3 s.
    std::vector<std::chrono::steady_clock::time_point> calls;
    // The sizes are recorded along with the times, to check the cap on the live reports as well as
    // the pause between them.
    std::vector<size_t> sizes;
    auto slow = sh(c,
                   "i=0; while [ $i -lt 30 ]; do head -c 131072 /dev/zero | tr '\\0' b; sleep 0.2; "
                   "i=$((i+1)); done",
                   [&](const std::string& soFar) {
                       calls.push_back(std::chrono::steady_clock::now());
                       sizes.push_back(soFar.size());
                   });
    EXPECT_TRUE(slow.output.ends_with(logTruncatedMarker));
    // Without at least one report the two loops below would pass without checking anything.
    ASSERT_FALSE(calls.empty());
    for (size_t i = 1; i < calls.size(); ++i) {
        // Reports are held at least 2 s apart however often output arrives; here a piece comes
        // about every 0.2 s.
        EXPECT_GE(calls[i] - calls[i - 1], std::chrono::seconds(2));
    }
    for (size_t s : sizes) EXPECT_LE(s, size_t(2097152));
}

TEST_F(EngineTest, DeadlineReturnsTheOutputSoFar) {
    auto c = stepContainer(busybox());
    // Long enough for a loaded engine to start the command and pass on its first line.
    auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(15));
    auto t0 = std::chrono::steady_clock::now();
    // The command would sleep for 60 s, so returning within 50 s shows that the deadline ended the
    // call and not the command.
    auto r = runner->exec(limited, c, {"sh", "-c", "echo started; sleep 60"}, nullptr, "", nullptr);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Message();
    // What the command printed before the deadline is still returned along with the error.
    EXPECT_EQ(r.output, "started\n");
}

TEST_F(EngineTest, CopyFromAnotherImage) {
    auto c = stepContainer(busybox());
    // The destination is a directory that receives the source under its own name, so the file
    // becomes /opt/bin/tool.
    auto file = runner->copyFromImage(ctx, c, "vq-copy", kTools, "/usr/local/bin/tool", "/opt/bin");
    ASSERT_TRUE(file) << file.error().Message();
    // A directory keeps its last name too: /opt/assets lands in /data/x/y/assets, and the missing
    // parents of the destination are made.
    auto dir = runner->copyFromImage(ctx, c, "vq-copy", kTools, "/opt/assets", "/data/x/y");
    ASSERT_TRUE(dir) << dir.error().Message();
    auto r = sh(c, "/opt/bin/tool && cat /data/x/y/assets/a.txt /data/x/y/assets/sub/b.txt");
    EXPECT_EQ(r.output, "tool\na\nb\n");
    EXPECT_EQ(r.exitCode, 0);

    // A path the image does not have is reported with the engine's 404 and leaves the step
    // container usable.
    auto missing = runner->copyFromImage(ctx, c, "vq-copy", kTools, "/nope", "/opt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "copy: cannot read /nope from vq-test.invalid/tools: HTTP 404");
    // Only the step's container is left, so the helper container named "vq-copy" was removed after
    // the failed copy as well as after the two good ones.
    EXPECT_EQ(containerNames(),
              std::vector<std::string>{"/" + containerName(runner->ServerID(), 1)});
}

// A bare repository with one commit in the given hash format; the commit id.
std::string seedRepo(const config::Config& cfg, const std::string& name,
                     const std::string& format) {
    auto work = cfg.DataDir + "/work-" + name;
    auto run = [&](std::vector<std::string> argv) {
        vq::testing::ProcessOptions o;
        // Keeps the user's git settings out of the test and gives git the identities it needs to
        // commit.
        o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_NAME", "t"},
                 {"GIT_AUTHOR_EMAIL", "t@x"},
                 {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@x"}};
        auto r = RunProcess(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // The hash format is fixed when a repository is made. A SHA-256 commit id has 64 digits where
    // a SHA-1 id has 40.
    run({"git", "init", "-q", "--object-format=" + format, work});
    std::filesystem::create_directories(work + "/src");
    WriteFile(work + "/README.md", "hello\n");
    WriteFile(work + "/src/main.c", "int main() { return 0; }\n");
    run({"git", "-C", work, "add", "."});
    run({"git", "-C", work, "commit", "-q", "-m", "first"});
    // The runner reads repositories as bare directories under ReposDir, so the work tree only
    // serves to make the commit.
    run({"git", "clone", "-q", "--bare", work, cfg.ReposDir() + "/" + name + ".git"});
    auto id = run({"git", "-C", work, "rev-parse", "HEAD"});
    // Cuts the newline that rev-parse prints after the id.
    return id.substr(0, id.find('\n'));
}

TEST_F(EngineTest, CheckoutOfSha1AndSha256Commits) {
    auto c = stepContainer(busybox());
    for (std::string format : {"sha1", "sha256"}) {
        auto commit = seedRepo(cfg, "repo-" + format, format);
        std::string dir = "/ci/" + format + "/project";
        auto done = runner->uploadCheckout(ctx, c, "repo-" + format, commit, dir);
        ASSERT_TRUE(done) << done.error().Message();
        // find lists hidden names as well, so the exact match also shows that no .git directory
        // was uploaded.
        auto r = sh(c, "cd " + dir + " && find . | sort && cat src/main.c");
        EXPECT_EQ(r.output, ".\n./README.md\n./src\n./src/main.c\nint main() { return 0; }\n")
            << format;
    }
    // 40 hex digits have the shape of a SHA-1 id, but no such commit exists, so it is git archive
    // that fails.
    std::string unknown(40, 'd');
    auto failed = runner->uploadCheckout(ctx, c, "repo-sha1", unknown, "/ci/x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("failed to read " + unknown +
                                                     ": git archive failed exit status "))
        << failed.error().Message();
}

// Publishes one directory in every format, then tries a name that is taken and an artifact over
// the size limit, and compares files and database rows each time.
TEST_F(EngineTest, ArtifactsOfEveryKind) {
    auto repo = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(repo);
    // Artifact rows belong to a run, so the test inserts run rows directly instead of triggering a
    // pipeline.
    auto insertRun = [&] {
        return database
            ->Exec(ctx, "INSERT INTO ci_runs (repo_id, trigger_source) VALUES (?, 'push')",
                   {repo->ID})
            ->LastInsertId;
    };
    int64_t run = insertRun();
    auto c = stepContainer(busybox(), run);
    // The tree holds an empty directory, a file of 20000 equal bytes that compresses well, and a
    // symbolic link: the cases in which the formats may differ.
    auto made = sh(c,
                   "mkdir -p /out/dist/empty && head -c 20000 /dev/zero | tr '\\0' q > "
                   "/out/dist/app.txt && ln -s app.txt /out/dist/link && echo one > /out/file.bin");
    ASSERT_EQ(made.exitCode, 0) << made.output;

    Step step;
    step.PublishFile = {"/out/file.bin", "/out/dist"};
    step.PublishTar = {"/out/dist"};
    // The trailing slash must not change the name; the result is still dist.tar.gz.
    step.PublishGzip = {"/out/dist/"};
    step.PublishZstd = {"/out/dist"};
    step.PublishZip = {"/out/dist"};
    // The returned text is what goes to the step's log about artifacts that were not published, so
    // an empty one means that all six were.
    EXPECT_EQ(runner->collectArtifacts(ctx, run, c, step, {}), "");
    auto dir = runner->artifactDir(run);
    EXPECT_EQ(ReadFile(dir + "/file.bin"), "one\n");
    EXPECT_EQ(ReadFile(dir + "/dist").size(), 20000u);  // the first regular file inside
    auto tarList = RunProcess({"tar", "-tf", dir + "/dist.tar"});
    EXPECT_NE(tarList.out.find("dist/app.txt"), std::string::npos) << tarList.out;
    EXPECT_EQ(RunProcess({"gzip", "-t", dir + "/dist.tar.gz"}).status, 0);
    EXPECT_EQ(RunProcess({"zstd", "-q", "-t", dir + "/dist.tar.zst"}).status, 0);
    auto zip = RunProcess({"unzip", "-v", dir + "/dist.zip"});
    // "Defl:N" is how unzip marks an entry that was deflated and not merely stored.
    EXPECT_NE(zip.out.find("Defl:N"), std::string::npos) << zip.out;
    EXPECT_NE(zip.out.find(" dist/app.txt\n"), std::string::npos) << zip.out;
    EXPECT_NE(zip.out.find(" dist/empty/\n"), std::string::npos) << zip.out;
    // The zip leaves out the symbolic link but keeps the empty directory, which is checked just
    // above.
    EXPECT_EQ(zip.out.find("link"), std::string::npos) << zip.out;
    auto rows = database->ListCiArtifacts(ctx, run);
    ASSERT_TRUE(rows);
    // Two from PublishFile and one each from tar, gzip, zstd and zip. The rows come in that order,
    // so index 0 is file.bin and index 5 is dist.zip.
    ASSERT_EQ(rows->size(), 6u);
    EXPECT_EQ((*rows)[0].Filename, "file.bin");
    // "one" and its newline make 4 bytes.
    EXPECT_EQ((*rows)[0].Size, 4);
    EXPECT_EQ((*rows)[5].Filename, "dist.zip");
    EXPECT_EQ((*rows)[5].Size, static_cast<int64_t>(std::filesystem::file_size(dir + "/dist.zip")));

    // A later step's dist keeps the first one.
    std::vector<std::string> lines;
    // Log lines are collected through a reference to a local vector, so the sink has to be reset
    // before the function ends.
    SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    Step second;
    second.PublishGzip = {"/out/dist"};
    EXPECT_EQ(runner->collectArtifacts(ctx, run, c, second, {}),
              "Artifact /out/dist not published: an artifact named dist.tar.gz is already "
              "published\n");
    SetLogSink(nullptr);
    // One skipped artifact gives one log line for the operator, besides the text returned for the
    // step.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(fmt::format(
                  "[ci] run {}: artifact dist.tar.gz already published, skipping /out/dist", run)),
              std::string::npos)
        << lines[0];

    // Over the byte limit: no file, no row.
    cfg.CIMaxArtifactBytes = 1000;
    // A fresh run has no artifacts yet, so the result depends on the limit alone and not on names
    // already taken.
    int64_t limitedRun = insertRun();
    Step tooBig;
    // The file alone has 20000 bytes against a limit of 1000, so both the plain copy and the tar
    // have to be refused.
    tooBig.PublishTar = {"/out/dist"};
    tooBig.PublishFile = {"/out/dist/app.txt"};
    runner->collectArtifacts(ctx, limitedRun, c, tooBig, {});
    // is_empty throws when the path does not exist, so this also shows that the run's directory
    // was made.
    EXPECT_TRUE(std::filesystem::is_empty(runner->artifactDir(limitedRun)));
    EXPECT_TRUE(database->ListCiArtifacts(ctx, limitedRun)->empty());
}

// Follows cache volumes through their whole life: creation with labels, removal over the limit,
// pruning, and the sweep at start-up.
TEST_F(EngineTest, CacheVolumesKeepLabelsDropOverLimitAndPrune) {
    auto a = cacheVolumeName(runner->ServerID(), 1, "app", "/cache/a");
    ASSERT_TRUE(runner->ensureVolume(ctx, a, 1, "app", "/cache/a"));
    // Asking for a volume that exists must succeed as well, because each run of a pipeline asks
    // for its caches again.
    ASSERT_TRUE(runner->ensureVolume(ctx, a, 1, "app", "/cache/a"));  // the engine answers 201
    auto vol = get("/volumes/" + a);
    EXPECT_EQ(vol["Labels"]["com.vellumquire.repo"], "app");
    EXPECT_EQ(vol["Labels"]["com.vellumquire.cache-path"], "/cache/a");

    // Fill two capped caches with 5000 bytes each through a step container.
    Config pipeline = busybox();
    pipeline.Cache = {{"/cache/a", 0}, {"/cache/b", 0}};
    auto c = stepContainer(pipeline);
    ASSERT_EQ(sh(c, "head -c 5000 /dev/zero > /cache/a/f && head -c 5000 /dev/zero > /cache/b/f")
                  .exitCode,
              0);
    // The two limits sit on either side of the boundary for 5000 bytes of content: 4999 is
    // exceeded, while 5000 is just met and keeps its volume.
    std::vector<Cache> capped = {{"/cache/a", 4999}, {"/cache/b", 5000}};
    // Still mounted: nothing is dropped.
    EXPECT_TRUE(runner->enforceCacheLimits(ctx, 1, "app", capped).empty());
    // The container has to go first, since the engine does not remove a volume that a container
    // still uses.
    runner->removeContainer(ctx, c);
    auto dropped = runner->enforceCacheLimits(ctx, 1, "app", capped);
    // Each entry gives the path, the size found and the limit.
    EXPECT_EQ(dropped, (std::vector<droppedCache>{{"/cache/a", 5000, 4999}}));

    // Pruning keeps the pipeline's volumes and other repositories' ones.
    ASSERT_TRUE(runner->ensureVolume(ctx, cacheVolumeName(runner->ServerID(), 1, "app", "/old"), 1, "app", "/old"));
    ASSERT_TRUE(runner->ensureVolume(ctx, cacheVolumeName(runner->ServerID(), 2, "other", "/old"), 2, "other", "/old"));
    // The list names the caches to keep. /cache/a was dropped above, so /old is the one this call
    // has to remove.
    runner->pruneStaleCaches(ctx, 1, "app", {{"/cache/b", 0}});
    auto left = runner->listRepoVolumes(ctx, 1, "app");
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<std::string>{cacheVolumeName(runner->ServerID(), 1, "app", "/cache/b")});
    EXPECT_EQ(runner->listRepoVolumes(ctx, 2, "other")->size(), 1u);

    // Start-up removes the volumes of repositories that are gone: only "app" has a row.
    auto app = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(app);
    // The volumes above were labelled with repository id 1, so the new row must get that id for
    // the sweep to count them as its own.
    ASSERT_EQ(app->ID, 1);
    // The two start-up steps are called in this order: stale runs are settled in the database
    // before the engine is swept.
    ASSERT_TRUE(runner->CancelStaleRuns(ctx));
    runner->SweepStaleRuns(ctx);
    EXPECT_EQ(runner->listRepoVolumes(ctx, 1, "app")->size(), 1u);
    EXPECT_TRUE(runner->listRepoVolumes(ctx, 2, "other")->empty());
}

// What repository deletion asks of the runner while one of its runs sleeps in a step.
TEST_F(EngineTest, StopRepoEndsASleepingRunAndDropsWhatItLeft) {
    int64_t repoID = 0;
    auto commit = repoWithPipeline(
        "app",
        "image = \"" + kBusybox +
            "\"\ncache = [\"/cache\"]\n[[steps]]\nname = \"s\"\nrun_sh = \"sleep 300\"\n",
        &repoID);

    auto run = runner->TriggerRun(ctx, "app", "push", commit, "main", "", 0, {});
    ASSERT_TRUE(run) << run.error().Message();
    // A local lambda of the same name hides the fixture's helper here and looks only at the step
    // "s" of this run.
    auto stepStatus = [&] {
        return database
            ->QueryText(ctx, "SELECT status FROM ci_steps WHERE run_id = ? AND name = 's'", {*run})
            ->value_or("");
    };
    const auto giveUp = vq::testing::Deadline(std::chrono::seconds(240)).At();
    // Stopping must meet a step that is really running, so the test waits for it. The ASSERT after
    // the loop tells a timeout from success.
    while (stepStatus() != "running" && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stepStatus(), "running");
    const std::string name = "/" + containerName(runner->ServerID(), *run);
    auto names = containerNames();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    EXPECT_EQ(runner->listRepoVolumes(ctx, 1, "app")->size(), 1u);
    // The pipeline publishes nothing, so the directory is made by hand to show that it is removed
    // too.
    std::filesystem::create_directories(runner->artifactDir(*run));

    auto t0 = std::chrono::steady_clock::now();
    runner->StopRepo(ctx, repoID, "app");
    // The step sleeps for 300 s, so returning within 30 s proves that it was ended and not waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // Called after StopRepo, because a volume still mounted by the run's container could not be
    // removed.
    runner->PurgeDeletedRepoCaches(ctx, repoID, "app");
    EXPECT_FALSE(runner->Active(*run));
    EXPECT_EQ(
        database->QueryText(ctx, "SELECT status FROM ci_runs WHERE id = ?", {*run})->value_or(""),
        "cancelled");
    EXPECT_EQ(stepStatus(), "cancelled");
    names = containerNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end());
    EXPECT_TRUE(runner->listRepoVolumes(ctx, 1, "app")->empty());
    EXPECT_FALSE(std::filesystem::exists(runner->artifactDir(*run)));
}

// A run_if that runs out of time ends with its container, as a step's command does: it writes
// nothing after its time, and the steps after it, `always` ones too, are skipped, saying why.
TEST_F(EngineTest, ARunIfThatTimesOutEndsWithItsContainer) {
    int64_t repoID = 0;
    // The condition would write its file after 3 s but may take only 1 s. The second step would
    // watch for that file for about 10 s (100 * 0.1 s) and fail on seeing it, if it were run at
    // all.
    auto commit = repoWithPipeline(
        "app",
        "image = \"" + kBusybox +
            "\"\ncache = [\"/cache\"]\n"
            "[[steps]]\nname = \"slow\"\ntimeout = 1\nrun_if = \"sleep 3; touch /cache/late\"\n"
            "run_sh = \"true\"\n"
            "[[steps]]\nname = \"watch\"\nalways = true\n"
            "run_sh = \"for i in $(seq 100); do [ -e /cache/late ] && exit 1; sleep 0.1; done\"\n",
        &repoID);
    auto run = runner->TriggerRun(ctx, "app", "manual", commit, "main", "", 0, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(endOf(*run), "failure") << runSteps(*run);
    // Compares the steps' names, statuses and logs as one text, so an extra step or line would
    // show.
    EXPECT_EQ(runSteps(*run),
              "pipeline setup [success]\n\nslow [failure]\nrun_if timed out after 1s\n\nwatch "
              "[skipped]\nSkipped: previous step's run_if timed out");
    EXPECT_EQ(containerNames(), std::vector<std::string>{});
    // The container is gone by now, so the cache is inspected through the volume's directory on
    // the host.
    auto volume = get("/volumes/" + cacheVolumeName(runner->ServerID(), repoID, "app", "/cache"));
    ASSERT_TRUE(volume.contains("Mountpoint")) << volume.dump();
    EXPECT_FALSE(std::filesystem::exists(volume["Mountpoint"].get<std::string>() + "/late"));
}

// A purge that lands between a run's creation of its cache volumes and that of the container
// binding them waits for the container, so the engine never makes a volume again without
// labels; a volume of the repository without labels is still found by its name, and the
// repository's deletion leaves none.
TEST_F(EngineTest, APurgeDuringSetUpLeavesNoUnlabelledVolume) {
    int64_t repoID = 0;
    auto commit = repoWithPipeline("app",
                                   "image = \"" + kBusybox +
                                       "\"\ncache = [\"/rc1\", \"/rc2\", \"/rc3\"]\n"
                                       "[[steps]]\nname = \"s\"\nrun_sh = \"true\"\n",
                                   &repoID);
    // The hook is called for each container that is created. exchange returns the old value, so
    // only the first call starts a purge.
    std::atomic<bool> hooked = false;
    // Declared outside the hook because the future of std::async waits in its destructor; as a
    // local of the hook it would hold up the very creation the purge is waiting for.
    std::future<Result<Runner::cachePurge>> purge;
    testing::SetCreateHook([&](const std::string&) {
        if (hooked.exchange(true)) return;
        purge = std::async(std::launch::async, [&] {
            return runner->PurgeRepoCaches(Context::Background(), repoID, "app");
        });
        // Long enough for a purge that does not wait to have removed the volumes.
        purge.wait_for(std::chrono::seconds(1));
    });
    // Clears the hook even when an ASSERT leaves the test early. It is declared after the
    // variables the hook refers to, so it is destroyed before them.
    Deferred unhook{[] { testing::SetCreateHook(nullptr); }};
    auto run = runner->TriggerRun(ctx, "app", "manual", commit, "main", "", 0, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(endOf(*run), "success") << runSteps(*run);
    ASSERT_TRUE(hooked);
    // get() waits for the purge to finish, so the volumes listed next are in their final state.
    EXPECT_TRUE(purge.get());

    auto cacheVolumes = [&] {
        std::map<std::string, json> labels;
        const json listed = get("/volumes");
        for (const auto& v : listed["Volumes"]) {
            auto name = v["Name"].get<std::string>();
            if (name.starts_with(cacheVolumePrefix)) labels[name] = v["Labels"];
        }
        return labels;
    };
    for (const auto& [name, labels] : cacheVolumes()) {
        // A volume that the engine makes by itself for a container's mount has no labels, so a
        // missing label would betray one.
        EXPECT_TRUE(labels.is_object() && labels.contains("com.vellumquire.repo")) << name;
    }
    const std::string bare = cacheVolumeName(runner->ServerID(), repoID, "app", "/bare");
    const std::string body = json{{"Name", bare}}.dump();
    // Goes to the engine directly, since the runner's own ensureVolume would add the labels.
    auto made = runner->doJSON(ctx, "POST", "/volumes/create", &body);
    ASSERT_TRUE(made);
    ASSERT_LT(made->Status, 300) << made->Body;
    auto listed = runner->listRepoVolumes(ctx, repoID, "app");
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find(listed->begin(), listed->end(), bare), listed->end());

    runner->StopRepo(ctx, repoID, "app");
    runner->PurgeDeletedRepoCaches(ctx, repoID, "app");
    // The unlabelled volume has to be gone as well, which only matching by name can achieve.
    EXPECT_EQ(cacheVolumes(), (std::map<std::string, json>{}));
}

// Cancels that land while the engine is still making a run's step or copy container: the run
// waits for the answer and removes what was made, so nothing stays "Created".
TEST_F(EngineTest, CancelDuringCreateLeavesNoContainer) {
    auto commit = repoWithPipeline("app", "image = \"" + kBusybox +
                                              "\"\n[[copy]]\nimage = \"" + kTools +
                                              "\"\nfrom = \"/opt/assets\"\nto = \"/x\"\n"
                                              "[[steps]]\nname = \"s\"\nrun_sh = \"sleep 3\"\n");
    // Guards the target, its run, the delay and the list of threads, as the hook is called from
    // the runner's side while the loop sets up the next round.
    std::mutex mu;
    std::string target;
    int64_t targetRun = 0;
    std::chrono::milliseconds delay{0};
    std::vector<std::thread> cancels;
    testing::SetCreateHook([&](const std::string& name) {
        std::lock_guard lock(mu);
        if (name != target) return;
        // Run and delay are copied into the thread, so it needs no lock and is not affected by the
        // next round's values. Sleeping in a thread of its own lets the creation go on meanwhile.
        cancels.emplace_back([this, run = targetRun, d = delay] {
            std::this_thread::sleep_for(d);
            runner->CancelRun(Context::Background(), run);
        });
    });
    Deferred unhook{[] { testing::SetCreateHook(nullptr); }};

    for (int round = 0; round < 12; ++round) {
        auto run = runner->TriggerRun(ctx, "app", "manual", commit, "main", "", 0, {});
        ASSERT_TRUE(run) << run.error().Message();
        {
            std::lock_guard lock(mu);
            // The container's name depends on the run id, so the target can be set only after the
            // trigger. Even rounds aim at the step container and odd ones at the copy container.
            target = round % 2 ? copyContainerName(runner->ServerID(), *run)
                               : containerName(runner->ServerID(), *run);
            targetRun = *run;
            // Spreads the cancels over the creation: 0 ms in round 0, 68 ms in round 5 and 150 ms
            // in round 11.
            delay = std::chrono::milliseconds(round * 150 / 11);
        }
        // How the run ended is ignored, because a cancel may land before or after the creation is
        // done; only what is left behind counts.
        endOf(*run);
    }
    {
        std::lock_guard lock(mu);
        // Every cancel must have finished before the containers are listed.
        for (auto& t : cancels) t.join();
    }
    auto listed = runner->doJSON(ctx, "GET", "/containers/json?all=true");
    ASSERT_TRUE(listed);
    // Checked on its own, so that a listing that failed is not taken for an empty one.
    EXPECT_EQ(listed->Status, 200) << listed->Body;
    EXPECT_EQ(containerNames(), std::vector<std::string>{});
}

// An engine that lost a container half-way through its creation fails every listing; start-up
// removes the runs' containers by name and lists again.
TEST_F(EngineTest, SweepRecoversAFailingListing) {
    auto repo = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(repo);
    // The run is recorded as finished. The sweep takes the container's name from such rows when
    // the engine cannot list anything.
    auto run = database->Exec(
        ctx, "INSERT INTO ci_runs (repo_id, trigger_source, status) VALUES (?, 'push', 'success')",
        {repo->ID});
    ASSERT_TRUE(run);
    ASSERT_TRUE(runner->pullImage(ctx, kBusybox));
    const std::string name = containerName(runner->ServerID(), run->LastInsertId);
    const std::string body =
        json{{"Image", kBusybox}, {"Cmd", {"true"}}, {"Labels", {{"com.vellumquire.ci", "1"}}}}
            .dump();
    // Gives 0 when there was no answer at all, which counts neither as the broken listing (500)
    // nor as the mended one (200).
    auto listingStatus = [&] {
        auto a = runner->doJSON(ctx, "GET", "/containers/json?all=true");
        return a ? a->Status : 0;
    };
    // A create abandoned at once and a removal by name right after it break the engine's
    // listing in some tries.
    bool broken = false;
    for (int i = 0; i < 20 && !broken; ++i) {
        // 30 ms is meant to run out while the engine is still making the container. Whether it
        // does so at the right moment is chance, hence up to 20 tries.
        auto [hasty, release] = WithTimeout(ctx, std::chrono::milliseconds(30));
        (void)runner->doJSON(hasty, "POST", "/containers/create?name=" + name, &body);
        release();
        (void)runner->doJSON(ctx, "DELETE", "/containers/" + name + "?force=true");
        broken = listingStatus() == 500;
        // Clears what an unsuccessful try left, so that the next create does not find the name
        // taken.
        if (!broken) runner->removeNamedContainer(ctx, name);
    }
    // The fault depends on the engine and its timing, so without it there is nothing to recover
    // from and the test is skipped, not failed.
    if (!broken) GTEST_SKIP() << "this engine did not break its listing";
    ASSERT_TRUE(runner->CancelStaleRuns(ctx));
    runner->SweepStaleRuns(ctx);
    EXPECT_EQ(listingStatus(), 200);
    EXPECT_EQ(containerNames(), std::vector<std::string>{});
}

// Two servers on one engine, each with a repository "ci" (id 1) using a cache: B's start-up
// sweep, runs, purge and prune leave A's sleeping step alone. A container left by a version
// before servers were told apart is swept once.
TEST_F(EngineTest, TwoServersShareOneEngine) {
    ASSERT_TRUE(runner->pullImage(ctx, kBusybox));
    const std::string old =
        json{{"Image", kBusybox}, {"Cmd", {"true"}}, {"Labels", {{"com.vellumquire.ci", "1"}}}}
            .dump();
    // This name carries no server id, unlike those from containerName, so neither server can
    // recognise it as its own.
    auto made = runner->doJSON(ctx, "POST", "/containers/create?name=vellumquire-ci-1", &old);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->Status, 201) << made->Body;

    int64_t repoID = 0;
    // Starts a run of server A that has written the file "a" to its cache and then sleeps, so its
    // container and volume are in use throughout.
    const int64_t runA = sleepingCacheRun("ci", "a", &repoID);
    ASSERT_NE(runA, 0);
    const std::string nameA = "/" + containerName(runner->ServerID(), runA);

    // Server B: its own data directory and database on the same engine.
    config::Config cfgB = cfg;
    // Only the data directory differs. The two servers get different ids all the same, which the
    // names of their containers and volumes build on.
    cfgB.DataDir = root + "/dataB";
    std::filesystem::create_directories(cfgB.ReposDir());
    std::filesystem::create_directories(cfgB.CIArtifactsDir());
    auto openedB = db::Open(cfgB.DBPath());
    ASSERT_TRUE(openedB);
    std::unique_ptr<db::DB> databaseB = std::move(*openedB);
    std::unique_ptr<Runner> runnerB = New(cfgB, *databaseB);
    ASSERT_NE(runnerB->ServerID(), runner->ServerID());
    ASSERT_TRUE(runnerB->CancelStaleRuns(ctx));
    runnerB->SweepStaleRuns(ctx);
    auto names = containerNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "/vellumquire-ci-1"), 0);
    // A's container carries the same label as the old one, so B has to go by the server id in the
    // name to spare it.
    EXPECT_EQ(std::count(names.begin(), names.end(), nameA), 1);

    // B's repository "ci", run twice on its default branch: the pruning after each run.
    auto quick = repoWithPipeline(*databaseB, cfgB, "ci",
                                  "image = \"" + kBusybox +
                                      "\"\ncache = [\"/cache\"]\n[[steps]]\nname = \"s\"\n"
                                      "run_sh = \"test ! -e /cache/a\"\n");
    for (int i = 0; i < 2; ++i) {
        auto runB = runnerB->TriggerRun(ctx, "ci", "manual", quick, "main", "", 0, {});
        ASSERT_TRUE(runB);
        EXPECT_EQ(endOf(*runnerB, *databaseB, *runB), "success") << runSteps(*databaseB, *runB);
    }
    auto purged = runnerB->PurgeRepoCaches(ctx, 1, "ci");
    ASSERT_TRUE(purged);
    // B's two runs shared one volume, and with both ended it is free to be removed; A's volume is
    // counted neither as removed nor as in use.
    EXPECT_EQ(purged->removed, 1);
    EXPECT_EQ(purged->inUse, 0);

    EXPECT_EQ(stepStatus(runA, "s"), "running") << runSteps(runA);
    names = containerNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), nameA), 1);
    EXPECT_EQ(runner->listRepoVolumes(ctx, repoID, "ci")->size(), 1u);
    // Ends server B while its database is still open, before A's run is cancelled.
    runnerB.reset();
    ASSERT_TRUE(runner->CancelRun(ctx, runA));
}

// A repository renamed while its run writes the cache: a new repository under the old name
// starts with an empty cache, and the old name's volume goes once the run has ended.
TEST_F(EngineTest, CachesNeverPassToAnotherRepository) {
    // The second run has to start while the first is still asleep, which a limit of one would not
    // allow.
    cfg.CIMaxConcurrent = 2;
    int64_t firstID = 0;
    const int64_t run = sleepingCacheRun("ci2", "c", &firstID);
    ASSERT_NE(run, 0);
    // The row and the directory are renamed by hand, as no rename function of the runner is
    // involved.
    ASSERT_TRUE(database->RenameRepo(ctx, firstID, "ci3"));
    std::filesystem::rename(cfg.ReposDir() + "/ci2.git", cfg.ReposDir() + "/ci3.git");
    // The volume is in use: the purge that follows a rename cannot take it.
    auto purged = runner->PurgeRepoCaches(ctx, firstID, "ci2");
    ASSERT_TRUE(purged);
    EXPECT_EQ(purged->removed, 0);
    EXPECT_EQ(purged->inUse, 1);

    // Makes a new repository under the freed name, with an id of its own. Its step fails if it
    // sees the file "c" that the first run wrote.
    auto reading = repoWithPipeline("ci2", "image = \"" + kBusybox +
                                               "\"\ncache = [\"/cache\"]\n[[steps]]\n"
                                               "name = \"s\"\nrun_sh = \"test ! -e /cache/c\"\n");
    auto second = runner->TriggerRun(ctx, "ci2", "manual", reading, "main", "", 0, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(endOf(*second), "success") << runSteps(*second);

    auto ofFirst = [&] {
        auto listed = runner->listCacheVolumes(ctx);
        EXPECT_TRUE(listed);
        std::vector<std::string> repos;
        for (const auto& v : listed.value_or(std::vector<cacheVolume>{})) {
            // Selects by the repository's id and returns the name on each label, because the name
            // alone could mean either repository by now.
            if (v.repoID == std::to_string(firstID)) repos.push_back(v.repo);
        }
        return repos;
    };
    // The label still has the old name from when the volume was made, and the volume is there
    // because the sleeping run holds it.
    EXPECT_EQ(ofFirst(), std::vector<std::string>{"ci2"});
    ASSERT_TRUE(runner->CancelRun(ctx, run));
    // Cancelling only asks the run to end. The volume can go once its container is gone, so the
    // list is read after the run has become inactive.
    ASSERT_TRUE(waitUntil([&] { return !runner->Active(run); }));
    EXPECT_EQ(ofFirst(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq::ci
