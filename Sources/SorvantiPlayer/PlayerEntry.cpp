#include "SorvantiPlayer/PlayerEntry.h"

#include <string>
#include <vector>

#include <sys/stat.h>

#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"
#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiPlayer/PlayerCommandLine.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/StopSignals.h"

namespace sorvanti {
namespace {

void write(int descriptor, std::string_view text) {
    posix::writeAll(descriptor, text.data(), text.size());
}

// A hardware that could not be set up would leave the program silent while it reports success.
void requireAudioHardware() {
    if (const std::optional<std::string> failure = AudioHardware::sharedSetupFailureReason()) {
        throw PlayerFailure("audio_hardware_unavailable", *failure);
    }
}

void runMode(const PlayerRunRequest& request, const PlayerRuntimeRegistry& runtimes, const PlayerEntrySeams& seams) {
    const auto configuration = readPrivate<PlayerConfiguration>(request.configurationPath);
    configuration.validate();
    checkOutputPolicy(request.mode, configuration);
    PlayerInstanceLock lock(seams.lockPath);
    PlayerSignals signals;
    requireAudioHardware();
    const std::unique_ptr<PlayerRuntime> runtime =
        runtimes.make(runtimeKind(request.mode), {.configuration = configuration,
                                                  .signals = signals,
                                                  .collectJournals = request.collectJournals});
    runtime->run(request.seconds, request.inspect);
}

}  // namespace

int runPlayer(int argc, char** argv, const PlayerRuntimeRegistry& runtimes, const PlayerEntrySeams& seams) {
    // Until the watcher runs, a stop waits for it instead of killing a player that may be
    // reading its configuration or taking its lock.
    holdStopSignals();
    ::umask(077);
    std::vector<std::string> words;
    for (int index = 1; index < argc; ++index) words.emplace_back(argv[index]);
    std::string code;
    try {
        const PlayerCommand command = parsePlayerCommand(words);
        switch (command.kind) {
        case PlayerCommand::Kind::startupLockProtocol:
            write(seams.standardOutput, startupLockProtocolLine);
            return 0;
        case PlayerCommand::Kind::inspectHeadphoneOutput:
            requireAudioHardware();
            write(seams.standardOutput, writeJson(HeadphoneOutputInspection::capture().toJson(), JsonStyle::pretty,
                                                  JsonSlashes::escaped) +
                                            "\n");
            return 0;
        case PlayerCommand::Kind::run:
            runMode(*command.run, runtimes, seams);
            return 0;
        }
    } catch (const PlayerFailure& failure) {
        code = failure.detail.empty() ? failure.code : failure.code + ": " + failure.detail;
    } catch (...) {
        code = "player_failed";
    }
    try {
        // A detail carries texts of the platform's making; whatever slipped through unquoted, the
        // failure stays one line.
        write(seams.standardError, printableLine(code) + "\n");
    } catch (...) {
        // Nothing is left to report through; the exit status still tells.
    }
    return 1;
}

}  // namespace sorvanti
