// The process entry: command line, common start, then `init` or serving.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: vellumquire [command]\n"
    "\n"
    "Commands:\n"
    "  (none)  start the HTTP and SSH servers\n"
    "  init    create the admin account (password from ADMIN_PASSWORD, else random and printed once)\n"
    "\n"
    "Configuration comes from environment variables. See README.md.\n";

void writeStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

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

int serve(const vq::config::Config& cfg, const vq::Context& shutdown) {
    for (const char* program : {"git", "ssh-keygen"}) {
        if (!vq::LookPath(program)) vq::LogFatal("missing required command: {}", program);
    }
    (void)cfg;
    shutdown.Wait();
    vq::Log("shutting down");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parseCommandLine(argc, argv);
    const bool init = args.size() == 1 && args[0] == "init";
    if (!args.empty() && !init) {
        writeStderr(fmt::format("unknown arguments: {}\n\n{}", vq::Join(args, " "), kUsage));
        return 2;
    }

    auto cfg = vq::config::Load();
    if (!cfg) vq::LogFatal("{}", cfg.error());
    for (const auto& dir : {cfg->DataDir, cfg->ReposDir(), cfg->AvatarsDir(), cfg->ReleasesDir(),
                            cfg->CIArtifactsDir()}) {
        if (auto made = vq::MkdirAll(dir, 0755); !made) vq::LogFatal("{}", made.error());
    }
    auto shutdown = vq::ShutdownOnSignals();

    if (init) return 0;
    return serve(*cfg, shutdown);
}
