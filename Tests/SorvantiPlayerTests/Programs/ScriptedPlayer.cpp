// The real player entry with a stand-in runtime for every mode, for tests with real processes.
// Usage: ScriptedPlayer <lock file> <player arguments...>. The runtime records in
// "<root>/started.json" what it was given and what the process looks like, waits until the
// stop request or the duration ends it, then writes "<root>/stopped.json".
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiPlayer/PlayerEntry.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace {

using namespace sorvanti;

class WaitingRuntime : public PlayerRuntime {
public:
    explicit WaitingRuntime(const PlayerRuntimeContext& context)
        : root_(context.configuration.root), signals_(context.signals), collect_(context.collectJournals) {}

    void run(std::optional<double> seconds, bool inspect) override {
        privateDirectory(root_);
        JsonValue started = JsonValue::object();
        started["pid"] = ::getpid();
        started["lockVariablePresent"] = std::getenv(startupLockVariable) != nullptr;
        started["inspect"] = inspect;
        started["collectJournals"] = collect_;
        if (seconds) started["seconds"] = *seconds;
        started["createdFileMode"] = createdFileMode();
        savePrivate(started, root_ / "started.json");
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds.value_or(3600));
        while (!signals_.requested() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        JsonValue stopped = JsonValue::object();
        stopped["stopRequested"] = signals_.requested();
        savePrivate(stopped, root_ / "stopped.json");
    }

private:
    // The permissions a file asked for with 0666 gets under the process's mask.
    unsigned createdFileMode() const {
        const std::filesystem::path probe = root_ / "mask-probe";
        const int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        struct stat status {};
        ::fstat(descriptor, &status);
        ::close(descriptor);
        return status.st_mode & 07777U;
    }

    std::filesystem::path root_;
    PlayerSignals& signals_;
    bool collect_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    PlayerRuntimeRegistry runtimes;
    for (PlayerRuntimeKind kind :
         {PlayerRuntimeKind::continuous, PlayerRuntimeKind::compactContinuous, PlayerRuntimeKind::compactDeployment}) {
        runtimes.add(kind, [](const PlayerRuntimeContext& context) { return std::make_unique<WaitingRuntime>(context); });
    }
    // The entry takes its first word as the program name: here the lock file's path.
    PlayerEntrySeams seams;
    seams.lockPath = argv[1];
    return runPlayer(argc - 1, argv + 1, runtimes, seams);
}
