// Image builds against a private podman service. No VM can boot here, so a stand-in build VM
// image, built through the engine's build endpoint, runs the real run-vm with a QEMU that
// acts on the job's MODE argument.
#include "ci/build.hpp"

#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "ci/archive.hpp"
#include "engine/fixture.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace vq::ci {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The trailing slash is part of the value, because standinFiles appends bare file names such as
// "qemu" to it.
const std::string kStandin = vq::testing::SourceDir() + "/tests/engine/standin/";
const std::string kImageTar = vq::testing::EngineImagesDir() + "/tools-image.tar";

// Gives the digest in the registry form "sha256:" plus 64 hex digits, 71 characters in all. The
// import double and the tests both call it on manifest.json, so the digests they compare are made
// the same way.
std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // The length is passed explicitly, since a raw digest may contain zero bytes that would end a
    // C string early.
    return "sha256:" +
           HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The members of a tar file and the content of one of them.
std::vector<std::string> tarNames(const std::string& path) {
    auto r = RunProcess({"tar", "-tf", path});
    // An EXPECT does not stop the function, so after a failed listing the names are taken from
    // whatever tar did print.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}
std::string tarMember(const std::string& path, const std::string& name) {
    // With -O tar writes the member to standard output and leaves nothing on disk. The name has to
    // be given as it is stored, which is why callers pass "./manifest.json" with its prefix.
    auto r = RunProcess({"tar", "-xOf", path, name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Accepts exactly 64 lower-case hex digits, the length of a SHA-256 in hex. Upper-case digits, or
// a name with an extension, are refused.
bool isBlobName(std::string_view name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What a build-VM container did with one job.
struct VMOutcome {
    // Stays -1 when the container could not be created or waited for, so it matches none of the
    // statuses 0 to 3 that the tests expect.
    int status = -1;
    std::string output;
    // The content of /out/image.tar. An empty string means the file exists with nothing in it,
    // while "(none)" means the engine did not answer 200 for it; the tests rely on telling these
    // apart.
    std::string image;
};

// The arguments of one ImportImage call. The record is made before the archive is read, so an
// empty list proves that a build never got as far as importing.
struct Imported {
    std::string repo, path;
    std::vector<std::string> tags;
};

// Sets up small VM limits, a device that can stand for KVM and an import double, then offers two
// ways to run a build. runVM drives a container by hand to look at run-vm alone; the tests that
// call buildImage go through the runner and see its judgement too.
class BuildTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // These two values come back in the QEMU arguments, which the first test checks as " -smp
        // 2 -m 1024 ".
        cfg.CIVMCPUs = 2;
        cfg.CIVMMemoryMB = 1024;
        cfg.CIVMDiskMB = 1024;
        cfg.CIMaxImageBytes = 1 << 30;
        // The host part of the "Pushed localhost:3000/app:..." lines that end a successful build's
        // log.
        cfg.PublicHost = "localhost:3000";
        // /dev/null is a device node that is present and writable on any Linux host, so the
        // container can be given a device without the host having KVM.
        testing::SetKVMDevice("/dev/null");
        // Reads the image as a tar, checks its layout and answers the manifest's digest.
        runner->ImportImage = [this](const Context&, const std::string& repo,
                                     const std::string& path, const std::vector<std::string>& tags,
                                     Source& archive) -> Result<std::string> {
            imports.push_back({repo, path, tags});
            StringSink bytes;
            // The archive is a stream that can be read once. It is drained into memory and then
            // written to a file because the tar command needs a path to list and extract from.
            TRY(CopyStream(archive, bytes));
            auto file = root + "/imported.tar";
            WriteFile(file, bytes.data);
            bool manifest = false;
            for (const auto& name : tarNames(file)) {
                // For "./manifest.json" this leaves "manifest.json". A name without a slash is
                // kept whole, because npos + 1 wraps to 0.
                auto base = name.substr(name.rfind('/') + 1);
                if (name == "./" || base == "version") continue;
                if (base == "manifest.json") {
                    manifest = true;
                    continue;
                }
                // The layout has to be flat: a subdirectory entry such as "./blobs/" has an empty
                // base name, which is no blob name, and fails the import as well.
                if (!isBlobName(base)) return Fail("unexpected member {}", name);
            }
            if (!manifest) return Fail("no manifest.json");
            return sha256(tarMember(file, "./manifest.json"));
        };
    }
    void TearDown() override {
        // These settings are not members of the fixture, so they would carry over to the next
        // test. RealVMFilesFailOnTheBasePull in particular counts on no file override being left.
        testing::SetKVMDevice("/dev/kvm");
        testing::SetVMFiles(std::nullopt);
        EngineTest::TearDown();
    }

    static Files standinFiles(const std::string& containerfile = "") {
        return {{"Containerfile",
                 containerfile.empty() ? ReadFile(kStandin + "Containerfile") : containerfile},
                {"run-vm", ReadFile(vq::testing::SourceDir() + "/vm/run-vm")},
                {"qemu", ReadFile(kStandin + "qemu")},
                {"limitless", ReadFile(kStandin + "limitless")},
                {"vmlinuz", "not a kernel\n"},
                {"initramfs.gz", "not a RAM disk\n"},
                {"image.tar", ReadFile(kImageTar)}};
    }

    // Builds a stand-in through the engine's build endpoint; its name.
    std::string buildStandin(const std::string& containerfile = "") {
        // buildVMImage is handed only a name, so the files it sends to the engine have to be put
        // in place here beforehand.
        testing::SetVMFiles(standinFiles(containerfile));
        auto name = DefaultVMImage();
        EXPECT_TRUE(name);
        std::string progress;
        auto built = runner->buildVMImage(ctx, *name, [&](std::string_view t) { progress += t; });
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(built) << built.error().Message() << "\n" << progress;
        // The engine prints this line when it stores the finished image, which shows that the
        // image got the very name the callers then put in CIVMImage.
        EXPECT_NE(progress.find("COMMIT " + *name), std::string::npos) << progress;
        return *name;
    }

    std::vector<std::string> buildContainers() {
        std::vector<std::string> out;
        for (const auto& n : containerNames()) {
            // Goes by the name's ending alone, whatever run the container belongs to, so an empty
            // answer means that no build container is left on this private engine.
            if (n.ends_with("-build")) out.push_back(n);
        }
        return out;
    }

    // Runs one job in a build-VM container of `image` by hand, without the host's judgement.
    VMOutcome runVM(const std::string& image, const std::map<std::string, std::string>& job) {
        VMOutcome out;
        // The run number is the same on each call. That works because the calls follow one another
        // and each removes its container before it returns.
        auto id = runner->createBuildContainer(ctx, 5, image);
        EXPECT_TRUE(id) << id.error().Message();
        // The EXPECT above only records the failure; without this return the lines below would
        // dereference an empty result.
        if (!id) return out;
        // The context goes to /in/context and the job to /in, both before the start, so that
        // run-vm finds its whole input when it begins.
        StringSource context(mkdirTar("app/sub"));
        EXPECT_TRUE(runner->putBuildArchive(ctx, *id, "/in/context", context));
        // The keys of the map are paths below /in: "job/args/MODE" with the value "ok" becomes the
        // file /in/job/args/MODE.
        StringSource jobFiles(*jobTar(job));
        EXPECT_TRUE(runner->putBuildArchive(ctx, *id, "/in", jobFiles));
        EXPECT_TRUE(runner->startContainer(ctx, *id));
        out.status = runner->waitContainer(ctx, *id).value_or(-1);
        auto logs = runner->doJSON(ctx, "GET", "/containers/" + *id + "/logs?stdout=1&stderr=1");
        EXPECT_TRUE(logs);
        StringSource frames(logs ? logs->Body : "");
        // The engine sends the two output streams as tagged frames in one body. Reading them joins
        // the payloads into plain text, without which the exact comparisons on the output would
        // meet frame headers.
        out.output = readMuxFrames(frames, nullptr);
        auto archive =
            runner->doRequest(ctx, "GET", "/containers/" + *id + "/archive?path=/out/image.tar");
        EXPECT_TRUE(archive);
        // The file can be fetched although the container has ended. Any status but 200, such as
        // 404 for a file that was never made, is reported as "(none)".
        if (archive && (*archive)->Status() != 200) out.image = "(none)";
        if (archive && (*archive)->Status() == 200) {
            // The archive endpoint wraps even a single file in a tar, so the image is the content
            // of the first entry and not the response body itself.
            TarEntryReader entry(**archive);
            EXPECT_TRUE(entry.Open());
            StringSink image;
            EXPECT_TRUE(CopyStream(entry, image));
            out.image = image.data;
        }
        // Comes last because the logs and the archive above are read from the stopped container.
        runner->removeContainer(ctx, *id);
        return out;
    }

    // The row of the repository "app" the builds below import into; its id.
    int64_t appRepo() {
        auto repo = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
        EXPECT_TRUE(repo);
        return repo ? repo->ID : 0;
    }

    // A step container holding the context /src/app, and what a step hands a build.
    std::string contextStep() {
        // Returns a started step container for buildImage to copy the context from. It also sets
        // the pipeline member, so it has to run before that member is passed to buildImage.
        auto step = stepContainer(busybox());
        EXPECT_EQ(sh(step,
                     "mkdir -p /src/app/sub && echo 'FROM x' > /src/app/Containerfile && "
                     "echo data > /src/app/sub/f")
                      .exitCode,
                  0);
        pipeline = busybox();
        pipeline.CloneProjectTo = "/src/app";
        return step;
    }
    Config pipeline;
    // UNSET is missing on purpose, so that a tag naming it expands to nothing. The short commit id
    // is the tag of a build that names none.
    std::map<std::string, std::string> vars = {{"CI_REGISTRY", "localhost:3000/app"},
                                               {"CI_COMMIT_SHORT_SHA", "0123abcd"},
                                               {"BRANCH", "main"}};
    // Both secrets are handed to every buildImage call, but a build gets only those it lists.
    // OTHER is never listed, so its value must not turn up in a log.
    std::vector<secret> secrets = {{"OTHER", "other-value"}, {"TOKEN", "hunter2-secret"}};

    // Filled by the ImportImage double. GoogleTest makes a new fixture object for each test, so
    // the list starts empty every time.
    std::vector<Imported> imports;
};

// Checks what run-vm promises the host through its exit status and output file: 0 with the
// complete image, 1 with an empty file when the build gave none, and 2 when QEMU itself failed.
TEST_F(BuildTest, RunVMWritesTheImageOrTellsWhyNot) {
    auto standin = buildStandin();
    auto run = [&](const std::map<std::string, std::string>& job) { return runVM(standin, job); };

    auto ok = run({{"job/args/MODE", "ok"}, {"job/file", "Containerfile"}});
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.image, ReadFile(kImageTar));
    // The arguments QEMU was given: CPUs, memory, both drives, the image port.
    for (std::string arg : {" -smp 2 -m 1024 ", " -kernel /vm/vmlinuz -initrd /vm/initramfs.gz ",
                            "file=/work/job.tar,format=raw,readonly=on ",
                            "-device virtio-blk-device,drive=job,serial=vqjob ",
                            "file=/work/scratch.img,format=raw,cache=unsafe,discard=unmap ",
                            "-device virtio-blk-device,drive=scratch,serial=vqscratch ",
                            "-chardev file,id=image,path=/out/image.tar ",
                            "-device virtserialport,chardev=image,name=vq.image\n"}) {
        EXPECT_NE(ok.output.find(arg), std::string::npos) << arg << "\n" << ok.output;
    }
    // The job directory and its files are closed to other users, as they may hold secrets, while
    // the context keeps the modes it was packed with.
    EXPECT_NE(ok.output.find("qemu: 700 job/args\n"), std::string::npos) << ok.output;
    EXPECT_NE(ok.output.find("qemu: 600 job/file\n"), std::string::npos) << ok.output;
    EXPECT_NE(ok.output.find("qemu: 755 context/app/sub\n"), std::string::npos) << ok.output;

    auto empty = run({{"job/args/MODE", "empty"}});
    EXPECT_EQ(empty.status, 1) << empty.output;
    // Empty and not "(none)": the output file is there even though the build put nothing in it.
    EXPECT_EQ(empty.image, "");

    auto crash = run({{"job/args/MODE", "crash"}});
    EXPECT_EQ(crash.status, 2) << crash.output;
    EXPECT_TRUE(crash.output.ends_with("vellumquire: QEMU exited with status 1\n")) << crash.output;
}

TEST_F(BuildTest, RunVMStopsAnOversizedImageAndNeedsKVM) {
    auto standin = buildStandin();
    auto run = [&](const std::map<std::string, std::string>& job) { return runVM(standin, job); };
    // 4 KiB every 0.1 s past a 10000-byte limit: QEMU is stopped and the file emptied. The bound
    // on what it wrote is loose; it only shows the writer did not run on.
    cfg.CIMaxImageBytes = 10000;
    auto big = run({{"job/args/MODE", "big"}});
    EXPECT_EQ(big.status, 3) << big.output;
    EXPECT_EQ(big.image, "");
    EXPECT_TRUE(big.output.ends_with("vellumquire: the image is larger than 10000 bytes\n"))
        << big.output;
    // ASSERT is needed below, since adding 17 to npos would wrap and read a number from an
    // unrelated place.
    auto stopped = big.output.find("qemu: stopped at ");
    ASSERT_NE(stopped, std::string::npos) << big.output;
    // 17 is the length of "qemu: stopped at ", so the number after it is parsed. The bound is
    // 10000 + 4096 * 600 = 2467600 bytes, which at 4 KiB every 0.1 s allows about a minute of
    // writing.
    EXPECT_LT(std::stoll(big.output.substr(stopped + 17)), 10000 + 4096 * 600) << big.output;

    // An empty path gives the container no device at all, so it is created and run-vm itself
    // reports the lack. MissingKVMDeviceIsAClearError covers the other case, where the creation
    // fails.
    testing::SetKVMDevice("");
    auto noKVM = run({{"job/args/MODE", "ok"}});
    EXPECT_EQ(noKVM.status, 2) << noKVM.output;
    EXPECT_EQ(noKVM.image, "(none)");
    EXPECT_EQ(noKVM.output,
              "vellumquire: /dev/kvm is missing or not writable in the build VM container\n");
}

// Takes one build with every option set and one with almost none through buildImage, and checks
// the job as the VM saw it, the log and the import.
TEST_F(BuildTest, BuildImageOnTheStandin) {
    const int64_t app = appRepo();
    cfg.CIVMImage = buildStandin();
    auto step = contextStep();
    auto digest = sha256(tarMember(kImageTar, "./manifest.json"));

    // Tags repeat and name unset variables and the secret; an argument names it too.
    BuildImage build;
    // A path that has to be cleaned first: it reduces to /src/app, and the last part names the
    // directory in the VM, hence "context/app/sub/f" below.
    build.Context = "/src//app/sub/..";
    build.File = "Containerfile";
    build.Target = "final";
    // Arguments expand variables but not secrets, so "[$TOKEN]" arrives as "[]" while "$BRANCH"
    // arrives as "main".
    build.Args = {{"MODE", "ok"}, {"LEAK", "[$TOKEN]"}, {"WHERE", "$BRANCH"}};
    build.Secrets = {"TOKEN"};
    // Expansion gives latest, nothing, latest, nothing and v-main. Empty tags and repeats are
    // dropped and the order is kept, which leaves latest and v-main.
    build.Tags = {"latest", "$UNSET", "latest", "$TOKEN", "v-$BRANCH"};
    std::vector<std::string> live;
    auto r = runner->buildImage(ctx, 9, step, app, pipeline, build, vars, secrets,
                                [&](const std::string& soFar) { live.push_back(soFar); });
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.log;
    EXPECT_TRUE(
        r.log.ends_with("Pushed localhost:3000/app:latest\n"
                        "Pushed localhost:3000/app:v-main\n"
                        "Digest " +
                        digest + "\n"))
        << r.log;
    for (std::string line :
         {"qemu: 700 job/secrets\n", "qemu: 600 job/secrets/TOKEN\n", "qemu: 600 job/target\n",
          "qemu: 644 context/app/sub/f\n", "qemu: arg LEAK=[]\n", "qemu: arg WHERE=main\n"}) {
        EXPECT_NE(r.log.find(line), std::string::npos) << line << r.log;
    }
    EXPECT_EQ(r.log.find("hunter2-secret"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("other-value"), std::string::npos) << r.log;
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].repo, "app");
    EXPECT_EQ(imports[0].path, "");
    EXPECT_EQ(imports[0].tags, (std::vector<std::string>{"latest", "v-main"}));
    // Each live report must begin as the final log does. Only the first 40 bytes are compared, and
    // substr takes a shorter report whole.
    for (const auto& soFar : live) EXPECT_TRUE(r.log.starts_with(soFar.substr(0, 40)));
    EXPECT_TRUE(buildContainers().empty());

    // Without tags: the short commit id; with an image path, under it.
    BuildImage plain;
    plain.Image = "web";
    plain.Args = {{"MODE", "ok"}};
    // Passing nullptr runs the build without live reports. Context, file and tags are left at
    // their defaults here.
    r = runner->buildImage(ctx, 9, step, app, pipeline, plain, vars, secrets, nullptr);
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.log;
    EXPECT_TRUE(r.log.ends_with("Pushed localhost:3000/app/web:0123abcd\nDigest " + digest + "\n"))
        << r.log;
    // back() is used because the first build's record is still at the front of the list.
    EXPECT_EQ(imports.back().path, "web");
}

// Follows each failing exit status of run-vm to the error the step shows, then has the host meet
// an image that no limit in the VM stopped.
TEST_F(BuildTest, BuildImageExitStatusesAsStepErrors) {
    const int64_t app = appRepo();
    auto standin = buildStandin();
    cfg.CIVMImage = standin;
    auto step = contextStep();
    BuildImage plain;
    plain.Args = {{"MODE", "ok"}};
    buildResult r;

    // Each exit status as the step's error, the VM's output in the log.
    struct Case {
        std::string mode;
        // Becomes CIMaxImageBytes for the case. The limit of 1024 is shown in bytes by run-vm and
        // as "1.0K" in the step's error.
        int64_t limit;
        std::string err, logHas;
    } cases[] = {
        {"empty", 1 << 30, "the build failed", "qemu: -nodefaults"},
        {"crash", 1 << 30, "the build VM did not run (exit code 2)",
         "vellumquire: QEMU exited with status 1\n"},
        {"big", 1024, "the image is larger than CI_MAX_IMAGE_BYTES (1.0K)",
         "vellumquire: the image is larger than 1024 bytes\n"},
    };
    for (const auto& c : cases) {
        cfg.CIMaxImageBytes = c.limit;
        BuildImage failing;
        failing.Args = {{"MODE", c.mode}};
        r = runner->buildImage(ctx, 9, step, app, pipeline, failing, vars, secrets, nullptr);
        EXPECT_EQ(r.err.Message(), c.err) << c.mode << "\n" << r.log;
        // The VM's output has to be kept in the log on failure too, as the error alone does not
        // say what happened inside.
        EXPECT_NE(r.log.find(c.logHas), std::string::npos) << c.mode << "\n" << r.log;
    }

    // An entry point that ignores the VM's limit: the host's own check refuses the image.
    cfg.CIVMImage =
        buildStandin("FROM " + standin + "\nENTRYPOINT [\"/usr/local/bin/limitless\"]\n");
    cfg.CIMaxImageBytes = 1024;
    r = runner->buildImage(ctx, 9, step, app, pipeline, plain, vars, secrets, nullptr);
    EXPECT_EQ(r.err.Message(), "the image is larger than CI_MAX_IMAGE_BYTES (1.0K)") << r.log;
    // run-vm prefixes its own messages with "vellumquire: ". Without one in the log, the refusal
    // can only have come from the host.
    EXPECT_EQ(r.log.find("vellumquire: "), std::string::npos) << r.log;
    // Covers all the builds of this test: not one of the refused images reached the import.
    EXPECT_TRUE(imports.empty());
    EXPECT_TRUE(buildContainers().empty());
}

TEST_F(BuildTest, CancelledBuildLeavesNoContainer) {
    const int64_t app = appRepo();
    cfg.CIVMImage = buildStandin();
    auto step = contextStep();
    BuildImage build;
    build.Args = {{"MODE", "hang"}};
    auto [running, cancel] = WithCancel(ctx);
    // Cancelled once the stand-in's QEMU is seen running.
    auto r = runner->buildImage(running, 3, step, app, pipeline, build, vars, secrets,
                                [&](const std::string& soFar) {
                                    // The report holds all the output so far, so the text can be
                                    // found again on a later call and cancel may run more than
                                    // once.
                                    if (soFar.find("qemu: hanging") != std::string::npos) cancel();
                                });
    EXPECT_TRUE(Is(r.err, ErrCanceled)) << r.err.Message() << "\n" << r.log;
    // Cancelling must not lose the output that had already arrived.
    EXPECT_NE(r.log.find("qemu: hanging\n"), std::string::npos) << r.log;
    EXPECT_TRUE(buildContainers().empty());
    EXPECT_TRUE(imports.empty());
}

TEST_F(BuildTest, PrepareWithCIVMImage) {
    std::string progress;
    auto record = [&](std::string_view t) { progress += t; };

    // With CIVMImage set, the named image is pulled and used as it is and nothing is built.
    // Busybox will do, since no container is started from it.
    cfg.CIVMImage = kBusybox;
    auto pulled = runner->prepareVMImage(ctx, record);
    ASSERT_TRUE(pulled) << pulled.error().Message();
    EXPECT_EQ(*pulled, kBusybox);
    EXPECT_EQ(progress, "Pulling the build VM image vq-test.invalid/busybox\n");

    progress.clear();
    // The image is now on the engine, so the second call has nothing to pull and reports nothing.
    auto present = runner->prepareVMImage(ctx, record);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(progress, "");

    cfg.CIVMImage = "vq-test.invalid/nosuch";
    auto unknown = runner->prepareVMImage(ctx, record);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(
        unknown.error().Message().starts_with("failed to pull image vq-test.invalid/nosuch: "))
        << unknown.error().Message();
}

TEST_F(BuildTest, BuiltInImageIsBuiltOnceUnderTheSlot) {
    testing::SetVMFiles(standinFiles());
    auto name = *DefaultVMImage();

    struct Run {
        std::string progress;
        // A placeholder that the run's thread overwrites. It is read only after that thread has
        // been joined, so it needs no lock.
        Result<std::string> result = "";
    };
    Run builder, waiter, cancelled, late;
    // Guards proceed and the progress of all the runs, which the threads append to while the test
    // reads.
    std::mutex mu;
    std::condition_variable cv;
    bool proceed = false;
    auto logTo = [&](Run& run) {
        return [&](std::string_view t) {
            std::lock_guard lock(mu);
            run.progress += t;
            cv.notify_all();
        };
    };
    // Searches everything reported so far, so it returns at once when the text arrived before the
    // call.
    auto seen = [&](Run& run, std::string_view text) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return run.progress.find(text) != std::string::npos; });
    };
    auto prepare = [&](Run& run, const Context& c) {
        return std::thread(
            [&run, c, this, &logTo] { run.result = runner->prepareVMImage(c, logTo(run)); });
    };

    // The builder holds the slot at its building line until the others have been seen.
    std::thread builderThread([&] {
        // Blocking inside the callback keeps prepareVMImage from going on, and so keeps the slot
        // taken. logTo has released the mutex by the time it is locked again for the wait.
        builder.result = runner->prepareVMImage(ctx, [&](std::string_view t) {
            logTo(builder)(t);
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return proceed || !t.starts_with("Building"); });
        });
    });
    // The others may start only once the builder is known to have the slot; otherwise one of them
    // could become the builder.
    seen(builder, "Building");
    auto waiterThread = prepare(waiter, ctx);
    seen(waiter, "Waiting");
    auto [cancelCtx, cancel] = WithCancel(ctx);
    auto cancelledThread = prepare(cancelled, cancelCtx);
    seen(cancelled, "Waiting");
    cancel();
    // The join returns while the builder is still blocked, so cancelling ends the wait without the
    // slot becoming free.
    cancelledThread.join();
    // The cancelled waiter left the slot to its holder: a newcomer still waits.
    auto lateThread = prepare(late, ctx);
    seen(late, "Waiting");
    {
        std::lock_guard lock(mu);
        proceed = true;
        cv.notify_all();
    }
    builderThread.join();
    waiterThread.join();
    lateThread.join();

    ASSERT_TRUE(builder.result) << builder.result.error().Message() << "\n" << builder.progress;
    EXPECT_EQ(*builder.result, name);
    EXPECT_TRUE(builder.progress.starts_with("Building the build VM image " + name +
                                             ". This happens once per Vellumquire version.\n"))
        << builder.progress;
    EXPECT_TRUE(builder.progress.ends_with("Built the build VM image " + name + "\n"))
        << builder.progress;
    // Their only line is the waiting one: after the builder finished they found its image and did
    // not build again.
    for (Run* run : {&waiter, &late}) {
        ASSERT_TRUE(run->result) << run->result.error().Message();
        EXPECT_EQ(*run->result, name);
        EXPECT_EQ(run->progress, "Waiting for another run to build the build VM image\n");
    }
    ASSERT_FALSE(cancelled.result);
    EXPECT_TRUE(Is(cancelled.result.error(), ErrCanceled)) << cancelled.result.error().Message();
    EXPECT_EQ(cancelled.progress, "Waiting for another run to build the build VM image\n");

    // Free again: found at once.
    Run again;
    prepare(again, ctx).join();
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.progress, "");
}

// Sets no file override, so the real VM files are used. Their Containerfile starts from an alpine
// image that cannot be pulled here, which shows how a failed build is reported.
TEST_F(BuildTest, RealVMFilesFailOnTheBasePull) {
    std::string progress;
    auto built = runner->prepareVMImage(ctx, [&](std::string_view t) { progress += t; });
    ASSERT_FALSE(built);
    auto message = built.error().Message();
    EXPECT_TRUE(message.starts_with("cannot build the build VM image: ")) << message;
    EXPECT_NE(message.find("alpine"), std::string::npos) << message;
    EXPECT_TRUE(progress.starts_with("Building the build VM image " + *DefaultVMImage()))
        << progress;
    EXPECT_TRUE(containerNames().empty());
}

TEST_F(BuildTest, MissingKVMDeviceIsAClearError) {
    const int64_t app = appRepo();
    cfg.CIVMImage = buildStandin();
    // A device path that exists nowhere, whatever the host has at /dev/kvm.
    testing::SetKVMDevice(root + "/no-kvm");
    auto step = contextStep();
    // A default BuildImage is enough, as the engine refuses to create the container before any job
    // could run.
    auto r = runner->buildImage(ctx, 4, step, app, pipeline, BuildImage{}, vars, secrets, nullptr);
    auto message = r.err.Message();
    EXPECT_TRUE(message.starts_with("failed to create the build VM container: 500 ")) << message;
    EXPECT_NE(message.find(root + "/no-kvm"), std::string::npos) << message;
    EXPECT_TRUE(buildContainers().empty());
}

// A bare repository "app" whose one commit holds `pipeline`; the commit id.
std::string pipelineRepo(const config::Config& cfg, const std::string& pipeline) {
    auto work = cfg.DataDir + "/work-app";
    auto run = [&](std::vector<std::string> argv) {
        vq::testing::ProcessOptions o;
        // Without the user's own git configuration the commit does not depend on the machine, but
        // git then needs an author and a committer from the environment.
        o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_NAME", "t"},
                 {"GIT_AUTHOR_EMAIL", "t@x"},
                 {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@x"}};
        auto r = RunProcess(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    run({"git", "init", "-q", "--initial-branch=main", work});
    std::filesystem::create_directories(work + "/sub");
    WriteFile(work + "/.vellumquire-ci.toml", pipeline);
    WriteFile(work + "/sub/Containerfile", "FROM scratch\n");
    run({"git", "-C", work, "add", "."});
    run({"git", "-C", work, "commit", "-q", "-m", "first"});
    run({"git", "clone", "-q", "--bare", work, cfg.ReposDir() + "/app.git"});
    // rev-parse ends its line with a newline, which must go before the id is passed to TriggerRun.
    return std::string(TrimSpace(run({"git", "-C", work, "rev-parse", "HEAD"})));
}

// Runs a pipeline from trigger to final status. Its four build steps end as success, success with
// the default tag, a tolerated failure and a timeout.
TEST_F(BuildTest, WholeRunWithBuildImageSteps) {
    cfg.CIVMImage = buildStandin();
    cfg.CIMaxConcurrent = 1;
    cfg.CIMaxHistory = 50;
    cfg.BaseURL = "http://localhost:3000";
    cfg.PublicHost = "localhost:3000";
    auto repo = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(repo);
    ASSERT_TRUE(database->UpsertCiSecret(ctx, repo->ID, "TOKEN", "hunter2-secret", ""));
    auto commit = pipelineRepo(cfg, R"(image = "vq-test.invalid/busybox"
clone_project_to = "/src/app"

[[steps]]
name = "build"
run_sh = "echo before the build"
[steps.build_image]
context = "/src/app/sub"
secrets = ["TOKEN"]
tags = ["latest", "$UNSET", "latest"]
args = { MODE = "ok" }

[[steps]]
name = "default tag"
[steps.build_image]
image = "tools"
args = { MODE = "ok" }

[[steps]]
name = "fails"
warn_on_fail = true
[steps.build_image]
args = { MODE = "empty" }

[[steps]]
name = "hangs"
timeout = 15
[steps.build_image]
args = { MODE = "hang" }
)");
    auto runID = runner->TriggerRun(ctx, "app", "manual", commit, "main", "", 0, {});
    ASSERT_TRUE(runID) << runID.error().Message();
    auto text = [&](const std::string& query) {
        // A failed query and a NULL value both give an empty string, so the checks compare text
        // without unwrapping results.
        auto s = database->QueryText(ctx, query, {*runID});
        return s && *s ? **s : std::string();
    };
    const auto giveUp = vq::testing::Deadline(std::chrono::minutes(15)).At();
    // Each of the three signs covers a stage: running, queued, or recorded but not yet picked up.
    // The loop ends when none holds.
    while (runner->Active(*runID) || runner->QueuePosition(*runID) > 0 ||
           text("SELECT status FROM ci_runs WHERE id = ?") == "pending") {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The failure comes from the step that hangs; the one with warn_on_fail counts as a warning
    // only.
    EXPECT_EQ(text("SELECT status FROM ci_runs WHERE id = ?"), "failure");
    // The rows are packed into one JSON text because QueryText returns a single value.
    auto steps =
        json::parse(text("SELECT json_group_array(json_array(name, status, log)) FROM "
                         "(SELECT * FROM ci_steps WHERE run_id = ? ORDER BY id)"));
    std::map<std::string, std::pair<std::string, std::string>> byName;
    for (const auto& st : steps) byName[st[0]] = {st[1], st[2]};
    auto [buildStatus, buildLog] = byName["build"];
    EXPECT_EQ(buildStatus, "success") << buildLog;
    EXPECT_NE(buildLog.find("before the build\n"), std::string::npos) << buildLog;
    EXPECT_NE(buildLog.find("qemu: 600 job/secrets/TOKEN\n"), std::string::npos) << buildLog;
    EXPECT_NE(buildLog.find(" context/sub/Containerfile\n"), std::string::npos) << buildLog;
    EXPECT_EQ(buildLog.find("hunter2-secret"), std::string::npos) << buildLog;
    auto digest = sha256(tarMember(kImageTar, "./manifest.json"));
    EXPECT_TRUE(buildLog.ends_with("Pushed localhost:3000/app:latest\nDigest " + digest + "\n"))
        << buildLog;
    auto [tagStatus, tagLog] = byName["default tag"];
    EXPECT_EQ(tagStatus, "success") << tagLog;
    EXPECT_TRUE(tagLog.ends_with("Pushed localhost:3000/app/tools:" + commit.substr(0, 8) +
                                 "\nDigest " + digest + "\n"))
        << tagLog;
    auto [failStatus, failLog] = byName["fails"];
    EXPECT_EQ(failStatus, "warning") << failLog;
    EXPECT_TRUE(failLog.ends_with("Image build failed: the build failed\n")) << failLog;
    auto [hangStatus, hangLog] = byName["hangs"];
    EXPECT_EQ(hangStatus, "failure") << hangLog;
    EXPECT_TRUE(hangLog.ends_with("Step timed out after 15s\n")) << hangLog;
    EXPECT_TRUE(buildContainers().empty());
}

// Renamed while a step waits and again while its image builds: the `clear` step checks the
// commit out again from the repository under its new name, and the image goes to the
// repository under the name it has when the build ends, which the step's log names.
TEST_F(BuildTest, ARunOutlastsRenamesOfItsRepository) {
    cfg.CIVMImage = buildStandin();
    cfg.CIMaxConcurrent = 1;
    const int64_t app = appRepo();
    auto commit = pipelineRepo(cfg, R"(image = "vq-test.invalid/busybox"
clone_project_to = "/src/app"

[[steps]]
name = "wait"
run_sh = "until [ -e /tmp/go ]; do sleep 0.1; done"

[[steps]]
name = "again"
clear = true
run_sh = "cat /src/app/sub/Containerfile"

[[steps]]
name = "build"
[steps.build_image]
context = "/src/app/sub"
args = { MODE = "wait" }
)");
    auto runID = runner->TriggerRun(ctx, app, "manual", commit, "main", "", 0, {});
    ASSERT_TRUE(runID) << runID.error().Message();
    // Moves the directory and then the row. ASSERT leaves only this lambda, so the calls are
    // wrapped in ASSERT_NO_FATAL_FAILURE to end the test as well.
    auto rename = [&](const std::string& from, const std::string& to) {
        std::filesystem::rename(cfg.ReposDir() + "/" + from + ".git",
                                cfg.ReposDir() + "/" + to + ".git");
        ASSERT_TRUE(database->RenameRepo(ctx, app, to));
    };

    // Lets the step waiting in the container go on.
    auto release = [&](const std::string& container, const std::string& file) {
        auto touched = sh(container, "touch " + file);
        EXPECT_FALSE(touched.err) << touched.err.Message();
        EXPECT_EQ(touched.exitCode, 0) << touched.output;
    };
    auto stepLog = [&](const std::string& step) {
        return database
            ->QueryText(ctx, "SELECT log FROM ci_steps WHERE run_id = ? AND name = ?",
                        {*runID, step})
            ->value_or("");
    };

    // The first step must be running before the rename, so that the change meets a run that has
    // already checked out its commit.
    ASSERT_TRUE(waitUntil([&] { return stepStatus(*runID, "wait") == "running"; }))
        << runSteps(*runID);
    ASSERT_NO_FATAL_FAILURE(rename("app", "ci2"));
    release(containerName(runner->ServerID(), *runID), "/tmp/go");
    ASSERT_TRUE(waitUntil([&] {
        return stepLog("build").find("qemu: waiting") != std::string::npos;
    })) << runSteps(*runID);
    ASSERT_NO_FATAL_FAILURE(rename("ci2", "ci3"));
    release(buildContainerName(runner->ServerID(), *runID), "/in/go");

    EXPECT_EQ(endOf(*runID), "success") << runSteps(*runID);
    EXPECT_EQ(stepStatus(*runID, "again"), "success") << runSteps(*runID);
    ASSERT_FALSE(imports.empty());
    EXPECT_EQ(imports.back().repo, "ci3");
    EXPECT_NE(stepLog("build").find("Pushed localhost:3000/ci3:" + commit.substr(0, 8) + "\n"),
              std::string::npos)
        << stepLog("build");
}

}  // namespace
}  // namespace vq::ci
