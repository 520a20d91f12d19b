/*
 * Decides whether a deployment has been heard on its output and writes the resulting activation
 * record to disk. heardActivation turns an observation into a record or nothing and touches no
 * file. durableActivation encodes a record, writes it to a temporary beside the target and renames
 * that into place, giving each failing disk step its own PlayerFailure code. ActivationJob::make
 * runs that write on a queue of its own and keeps the outcome, exceptions included, as a Result to
 * be polled.
 */
#include "SorvantiPlayer/ActivationJob.h"

#include <cerrno>

#include <fcntl.h>

#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Iso8601.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

std::string encodedActivation(const CompactDeploymentActivation& activation) {
    return writeJson(activation.toJson(), JsonStyle::compact, JsonSlashes::raw);
}

std::optional<CompactDeploymentActivation> heardActivation(const HeardOutput& heard) {
    if (heard.attention || !heard.output || !heard.clock || heard.clock->outputEpoch() != heard.output->epoch) {
        return std::nullopt;
    }
    // With an origin of 1000 and a fade of 48000 the fade ends at frame 49000: a clock at 49000
    // gives no record, one at 49001 does. A sum that does not fit 64 bits gives none either.
    const std::optional<std::int64_t> fadeEnd = checked::add(heard.output->originFrame, heard.startupFadeFrames);
    if (!fadeEnd || heard.clock->frame() <= *fadeEnd) return std::nullopt;
    std::string observedAt;
    try {
        observedAt = iso8601::formatWall(heard.clock->wallTime());
    } catch (const Iso8601Error&) {
        return std::nullopt;
    }
    // An empty output policy compares unequal to headphoneJack, so it is recorded as "muted".
    return CompactDeploymentActivation{
        .schemaVersion = 1,
        .record = heard.record,
        .runID = heard.runID,
        .outputEpoch = heard.output->epoch,
        .observedThroughFrame = heard.clock->frame(),
        .observedAtUTC = std::move(observedAt),
        .outputMode = heard.outputPolicy == PlayerOutputPolicy::headphoneJack ? "audio" : "muted",
        .acousticOutputConfirmed = false};
}

namespace {

// Closes the temporary if still open and removes its name, whatever happened before.
class Temporary {
public:
    explicit Temporary(std::filesystem::path path) : path_(std::move(path)) {}
    ~Temporary() {
        // Closes before removing. The error_code overload keeps the destructor from throwing, and
        // after a successful rename the name is gone, so there is nothing to remove.
        descriptor.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const std::filesystem::path& path() const { return path_; }
    posix::FileDescriptor descriptor;

private:
    std::filesystem::path path_;
};

// Runs the action at once and translates only PosixError into the given code; other exceptions
// pass through unchanged.
template <typename Step>
void step(const char* code, Step&& action) {
    try {
        action();
    } catch (const posix::PosixError&) {
        throw PlayerFailure(code);
    }
}

}  // namespace

void durableActivation(const CompactDeploymentActivation& activation, const std::filesystem::path& path) {
    // Encoding comes first, so a JsonError leaves no temporary behind.
    const std::string bytes = encodedActivation(activation);
    const std::filesystem::path directory = path.parent_path();
    // The temporary shares the target's directory because a rename replaces a file atomically only
    // within one file system.
    Temporary temporary(directory / (".activation-" + UUID::random().uppercaseString()));
    step("activation_open", [&] {
        temporary.descriptor = posix::openPath(temporary.path(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    });
    step("activation_write", [&] { posix::writeAll(temporary.descriptor.get(), bytes.data(), bytes.size()); });
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete record.
    step("activation_flush", [&] { posix::syncDescriptor(temporary.descriptor.get()); });
    temporary.descriptor.reset();
    step("activation_publish", [&] { posix::renamePath(temporary.path(), path); });
    posix::FileDescriptor opened;
    // The rename itself lasts only once the directory is synced. From here on the new record is
    // already visible, so a failure no longer means that the old one stayed.
    step("activation_directory", [&] { opened = posix::openPath(directory, O_RDONLY | O_DIRECTORY); });
    bool synced = true;
    try {
        posix::syncDescriptor(opened.get());
    } catch (const posix::PosixError&) {
        synced = false;
    }
    opened.reset();
    if (!synced) throw PlayerFailure("activation_durability_uncertain");
}

std::shared_ptr<ActivationJob> ActivationJob::make(CompactDeploymentActivation activation, std::filesystem::path path) {
    std::shared_ptr<ActivationJob> job(new ActivationJob());
    auto queue = std::make_shared<SerialQueue>(queueLabel);
    job->worker_.submit<ActivationJob>(
        queue, QueueTenure::dedicated, job,
        [activation = std::move(activation), path = std::move(path)]() -> Result {
            // Catches everything, so that a failed write also ends as a Result that the poller can
            // read.
            try {
                durableActivation(activation, path);
                return {};
            } catch (...) {
                return {std::current_exception()};
            }
        },
        Result{std::make_exception_ptr(PlayerFailure("activation_open"))});
    return job;
}

}  // namespace sorvanti
