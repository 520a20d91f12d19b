/*
 * Turns the command line into one run: version, service action, worker, maintenance, retention
 * preparation or player start. runLauncher holds stop signals and calls run(), which picks the
 * mode; the worker uses an inherited lease descriptor, while maintenance, preparation and start
 * take the lease in run(). With no mode, startChain verifies the player, runs maintenance and
 * replaces this process with the player, leaving the lease descriptor open. A failure normally
 * becomes a JSON object on standard error with status 1, but service failures and failed worker
 * maintenance are reported on standard output with status 0.
 */
#include "SorvantiStartup/Launcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <set>
#include <unistd.h>

#include "SorvantiStartup/Maintenance.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/Service.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

namespace {

const std::set<std::string> modes = {"--worker", "--maintain", "--preparation-request", "--prepare-retention",
                                     "--restore-retention"};
const std::set<std::string> valueOptions = {"--config", "--maintenance-plan", "--player", "--player-sha256",
                                            "--receipt-bundle"};
const std::set<std::string> serviceActions = {"--service", "--service-inspect", "--service-reset", "--service-stop"};
const std::set<std::string> playerModes = {"--muted",
                                           "--inspect",
                                           "--audible-headphones",
                                           "--compact-inspect",
                                           "--compact-muted",
                                           "--compact-audible-headphones",
                                           "--compact-deployment-inspect",
                                           "--compact-deployment-muted",
                                           "--compact-deployment",
                                           "--compact-deployment-service-muted"};
constexpr std::size_t wordBudget = 20;
constexpr std::size_t digestChunk = 65536;
constexpr double preparationSeconds = 30.0;

// A write may accept only part of the text, so the loop goes on from what was taken and retries
// after a signal. Any other error ends it quietly, so output trouble does not alter the exit
// status.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
    }
}

J failureObject(const std::string& code, const char* state) {
    return J::object({{"reason", J::string(code)}, {"state", J::string(state)}});
}

// Compares the whole key set, so a missing option and a surplus one both fail, as do any words for
// the player.
bool hasExactOptions(const CommandLine& line, const std::set<std::string>& expected) {
    std::set<std::string> keys;
    for (const auto& option : line.options) keys.insert(option.first);
    return keys == expected && line.playerArguments.empty();
}

std::optional<std::string> option(const CommandLine& line, const std::string& name) {
    auto it = line.options.find(name);
    if (it == line.options.end()) return std::nullopt;
    return it->second;
}

std::string reportPath(const std::string& configuration) { return configuration + ".startup-maintenance.json"; }

int runWorker(const CommandLine& line, const std::string& configurationPath) {
    // The descriptor is taken over before the arguments are judged; the lease below is then built
    // on it.
    int fd = takeInheritedLeaseDescriptor();
    if (!option(line, "--maintenance-plan") || !hasExactOptions(line, {"--config", "--maintenance-plan"})) {
        throw Failure("worker_lease_required");
    }
    Lease lease(Lease::globalPath(), fd);
    // The result of nice is dropped, so a refusal to change the priority does not stop the work.
    errno = 0;
    (void)::nice(10);
    J report;
    // From here a failure becomes a report with state deferred and the status stays 0, so the
    // reader of the output must look at the state.
    try {
        report = maintenance(*option(line, "--maintenance-plan"), configuration(configurationPath));
    } catch (const Failure& failure) {
        report = failureObject(failure.code, "deferred");
    } catch (...) {
        report = failureObject("maintenance_failed", "deferred");
    }
    printLine(report);
    return 0;
}

int runPreparation(const CommandLine& line, const J& configurationValue, const ChildRunnerSeams& seams) {
    std::set<std::string> expected = {"--config", "--maintenance-plan"};
    // Only this mode takes a receipt bundle; the other two refuse the option because the key sets
    // must match exactly.
    if (line.mode == "--prepare-retention") expected.insert("--receipt-bundle");
    if (!hasExactOptions(line, expected)) throw Failure("preparation_arguments");
    std::vector<Lane> lanes = planLanes(*option(line, "--maintenance-plan"), configurationValue);
    errno = 0;
    (void)::nice(10);
    // These two outlive the call and must be set before the preparation functions below run. The
    // time starts after the plan is read: an uptime of 100 gives a deadline of 130.
    preparationClock = seams.clock;
    preparationDeadline = seams.clock->uptime() + preparationSeconds;
    J result;
    if (line.mode == "--preparation-request") {
        result = preparationRequest(lanes);
    } else if (line.mode == "--prepare-retention") {
        result = prepareRetention(lanes, canonical(*option(line, "--receipt-bundle")));
    } else {
        // Only --restore-retention is left here, since run() sends the worker and maintain modes
        // elsewhere.
        result = restorePreparation(lanes);
    }
    printLine(result);
    return 0;
}

int runMaintain(const CommandLine& line, const std::string& self, const std::string& configurationPath,
                const Lease& lease, const ChildRunnerSeams& seams) {
    if (!hasExactOptions(line, {"--config", "--maintenance-plan"})) throw Failure("maintain_arguments");
    J report = runMaintenance(self, configurationPath, option(line, "--maintenance-plan"), lease, seams);
    // The report is stored before it is printed, so a failure to store it surfaces as an error and
    // not as a printed success.
    atomicJSON(report, reportPath(configurationPath), false);
    printLine(report);
    return 0;
}

[[noreturn]] void startChain(const CommandLine& line, const std::string& self, const std::string& configurationPath,
                             const Lease& lease, const ChildRunnerSeams& seams) {
    if (line.options.contains("--receipt-bundle")) throw Failure("start_arguments");
    if (!line.options.contains("--player") || !line.options.contains("--player-sha256") ||
        line.playerArguments.empty()) {
        throw Failure("player_required");
    }
    // Only the first word for the player is checked against the list; the rest are passed on as
    // they are.
    if (!playerModes.contains(line.playerArguments.front())) throw Failure("explicit_player_mode_required");
    std::string player = canonical(*option(line, "--player"));
    // The digest is checked before the player is run for the first time, which the probe below
    // does.
    struct stat examined = binaryIdentity(player, *option(line, "--player-sha256"));

    // Asks the player whether it knows the lease handover. It must exit with 0 and print exactly
    // the expected line, and it is asked before maintenance so that an unsuitable player is
    // refused before that work begins.
    ChildResult probe = child(player, {"--startup-lock-protocol"}, lease, childTimeBudget, seams);
    if (probe.status != 0 || probe.terminated || probe.output != startupLockProtocolLine) {
        throw Failure("player_startup_protocol_required");
    }

    J report = runMaintenance(self, configurationPath, option(line, "--maintenance-plan"), lease, seams);
    atomicJSON(report, reportPath(configurationPath), false);
    // A stop after this check stays pending across the exec, for the player's watcher to take.
    holdStopSignals();
    if (stopRequested.load() != 0) throw Failure("startup_stop_requested");
    // Maintenance ran since the digest was taken, so the file is compared with the earlier stat
    // result just before the exec.
    unchanged(examined, player);

    // Without clearing this flag the exec would close the descriptor. The environment variable
    // below tells the player which number to use.
    int flags = ::fcntl(lease.fd, F_GETFD);
    if (flags < 0 || ::fcntl(lease.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) throw Failure("exec_lease");
    if (::setenv(leaseVariable, std::to_string(lease.fd).c_str(), 1) != 0) throw Failure("exec_lease");
    // The player sees its own path, --config with the canonical path, and then the words that
    // followed the double dash.
    std::vector<std::string> arguments = {player, "--config", configurationPath};
    arguments.insert(arguments.end(), line.playerArguments.begin(), line.playerArguments.end());
    CStringVector argv(arguments);
    ::execv(player.c_str(), argv.data());
    // execv returns only when it fails, so reaching this line is itself the error.
    throw Failure("player_exec_failed");
}

int run(const std::vector<std::string>& words, const char* programPath, const LauncherSeams& seams) {
    if (words == std::vector<std::string>{"--version"}) {
        writeAll(STDOUT_FILENO, std::string(launcherVersion) + "\n");
        return 0;
    }
    // Service actions are settled before any option is parsed or the lease is taken. The second
    // word goes to runService as it stands.
    if (words.size() == 2 && serviceActions.contains(words[0])) {
        try {
            runService(words[1], words[0]);
        } catch (const Failure& failure) {
            printLine(failureObject(failure.code, "attention"));
        } catch (...) {
            printLine(failureObject(unexpectedFailureCode, "attention"));
        }
        return 0;
    }
    CommandLine line = parseCommandLine(words);
    auto configured = option(line, "--config");
    if (!configured) throw Failure("configuration_required");
    std::string configurationPath = canonical(*configured);
    // The worker must branch off before the lease below, because it works on the descriptor it
    // inherited.
    if (line.mode == "--worker") {
        defaultStopSignals();
        return runWorker(line, configurationPath);
    }

    installStopHandlers();
    J configurationValue = configuration(configurationPath);
    // Held until run() returns or the player replaces the process, so the configuration is read
    // before it and the chosen mode runs wholly under it.
    Lease lease(seams.leasePath);
    std::string self = canonical(programPath ? programPath : "");
    if (line.mode == "--maintain") return runMaintain(line, self, configurationPath, lease, seams.children);
    // Worker and maintain are already handled, so any mode still set is one of the three
    // preparation modes.
    if (!line.mode.empty()) return runPreparation(line, configurationValue, seams.children);
    startChain(line, self, configurationPath, lease, seams.children);
}

}  // namespace

void printLine(const J& value) { writeAll(STDOUT_FILENO, value.text() + "\n"); }

// Splits the words into at most one mode, options with one value each, and the player's words. For
// --maintain --config a.json the mode is --maintain and --config maps to a.json. An unknown word
// is an error, and which options a mode needs is left to the run functions.
CommandLine parseCommandLine(const std::vector<std::string>& words) {
    if (words.size() > wordBudget) throw Failure("argument_budget");
    CommandLine line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            // Everything after the first double dash is taken unread, even words that look like
            // launcher options.
            line.playerArguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            break;
        }
        if (modes.contains(word)) {
            if (i != 0) throw Failure("mode_position");
            line.mode = word;
        } else if (valueOptions.contains(word)) {
            // An option may appear once and must have a word after it. That word is taken whatever
            // it looks like, so --config --player sets the configuration to --player.
            if (line.options.contains(word) || i + 1 >= words.size()) throw Failure("arguments");
            line.options[word] = words[i + 1];
            ++i;
        } else {
            throw Failure("arguments");
        }
    }
    return line;
}

// Hashes the file at path and returns the stat result it was checked under, which startChain later
// gives to unchanged(). Size, owner execute permission and the form of the expected digest are
// tested first, so a hopeless file is never read.
struct stat binaryIdentity(const std::string& path, const std::string& expected) {
    struct stat examined = privateStat(path, false);
    if (examined.st_size < 1 || static_cast<std::size_t>(examined.st_size) > maximumPlayerBytes ||
        (examined.st_mode & S_IXUSR) == 0 || !hashName(expected)) {
        throw Failure("binary_identity");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw Failure("binary_open");
    // Closes the descriptor on the normal return and on each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    // The path was examined and opened in two separate steps; equal device and inode numbers show
    // that both reached the same file.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
        throw Failure("binary_changed");
    }
    Sha256 digest;
    std::vector<unsigned char> buffer(digestChunk);
    std::size_t total = 0;
    while (true) {
        // Tested once per chunk, so a stop request does not have to wait until a large file has
        // been hashed.
        if (stopRequested.load() != 0) throw Failure("startup_stop_requested");
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw Failure("binary_read");
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
        // A file that grows while being read is refused as soon as it passes the examined size;
        // one that shrinks is caught by the total after the loop.
        if (total > static_cast<std::size_t>(examined.st_size)) throw Failure("binary_changed");
        digest.update(buffer.data(), static_cast<std::size_t>(count));
    }
    if (total != static_cast<std::size_t>(examined.st_size) || digest.finishHex() != expected) {
        throw Failure("player_digest_mismatch");
    }
    return examined;
}

// Compares metadata and does not hash again. The change time is included because it also moves
// when permissions or the modification time are altered, even if the size and modification time
// match.
void unchanged(const struct stat& earlier, const std::string& path) {
    struct stat now = privateStat(path, false);
    if (now.st_dev != earlier.st_dev || now.st_ino != earlier.st_ino || now.st_size != earlier.st_size ||
        now.st_mtim.tv_sec != earlier.st_mtim.tv_sec || now.st_mtim.tv_nsec != earlier.st_mtim.tv_nsec ||
        now.st_ctim.tv_sec != earlier.st_ctim.tv_sec || now.st_ctim.tv_nsec != earlier.st_ctim.tv_nsec) {
        throw Failure("player_changed_during_maintenance");
    }
}

// The umask is set before any mode runs, so files created from here on get no group or other
// permissions. The player inherits it, since a umask survives an exec.
int runLauncher(int argc, char** argv, const LauncherSeams& seams) {
    // Until a mode decides what a stop means, one waits instead of killing the process.
    holdStopSignals();
    ::umask(077);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    std::string code;
    try {
        return run(words, argc > 0 ? argv[0] : nullptr, seams);
    } catch (const Failure& failure) {
        code = failure.code;
    } catch (...) {
        code = unexpectedFailureCode;
    }
    // Reached only after a throw. The object goes to standard error without a line break, unlike
    // reports sent through printLine.
    writeAll(STDERR_FILENO, failureObject(code, "notStarted").text());
    return 1;
}

}  // namespace sorvanti
