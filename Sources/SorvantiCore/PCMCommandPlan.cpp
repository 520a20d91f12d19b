/*
 * Turns a loose list of playback commands into a checked, frame-ordered plan, and keeps the tally
 * as the commands are executed. The constructor checks identifiers and frames, sorts, then walks
 * the sorted list while tracking when each of the two sources is free again. That walk relies on
 * blockingEndFrame for the end of a transition. The finished list is shared as const, and
 * PCMCommandCursor::record later advances through it one command at a time.
 */
#include "SorvantiCore/PCMCommandPlan.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

[[noreturn]] void fail(PCMCommandError::Case c) { throw PCMCommandError(c); }

// Rejects a negative duration or a sum that overflows, leaving end unchanged in both cases.
void addDuration(std::int64_t& end, std::int64_t duration) {
    if (duration < 0) fail(PCMCommandError::Case::invalidPlan);
    auto sum = checked::add(end, duration);
    if (!sum) fail(PCMCommandError::Case::invalidPlan);
    end = *sum;
}

bool idWithinLimit(const std::string& id) {
    // A text of at most 256 bytes has at most 256 characters; only longer ones need counting.
    return id.size() <= PCMCommandPlan::maximumIDCharacters ||
           text::characterCount(id) <= PCMCommandPlan::maximumIDCharacters;
}

}  // namespace

// Adds up the phases of the action from the command's own frame. Actions without a branch here,
// such as AppendPlaylists, block nothing and return that frame.
std::int64_t PCMPlaybackCommand::blockingEndFrame() const {
    std::int64_t end = frame;
    std::visit(
        [&end](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Chime>) {
                addDuration(end, a.fadeOutFrames);
                // A missing source yields -1, which addDuration rejects as an invalid plan.
                addDuration(end, a.source ? a.source->frameCount() : -1);
                addDuration(end, a.resumeFadeInFrames);
            } else if constexpr (std::is_same_v<A, SwitchPlaylist>) {
                addDuration(end, a.fadeOutFrames);
                // A fade-in of 0 still occupies one frame, while a negative one is passed on
                // unchanged so that addDuration rejects it. A switch at frame 1000 with fade-out
                // 480 and fade-in 0 therefore ends at 1481.
                addDuration(end, a.fadeInFrames < 0 ? a.fadeInFrames : std::max<std::int64_t>(a.fadeInFrames, 1));
            } else if constexpr (std::is_same_v<A, Stop>) {
                addDuration(end, a.fadeOutFrames);
            }
        },
        action);
    return end;
}

PCMCommandPlan::PCMCommandPlan(std::vector<PCMPlaybackCommand> commands, std::int64_t sampleRate,
                               PlaybackRoute route, std::optional<std::int64_t> upperFrameExclusive) {
    using Case = PCMCommandError::Case;
    if (sampleRate < minimumPCMSampleRate || sampleRate > maximumPCMSampleRate) fail(Case::invalidPlan);
    // The rate is already bounded, so this product cannot overflow.
    const std::int64_t day = sampleRate * 86400;
    const std::int64_t upper = upperFrameExclusive.value_or(day);
    if (upper < 1) fail(Case::invalidPlan);
    if (commands.size() > maximumCommands) fail(Case::invalidPlan);
    for (const PCMPlaybackCommand& command : commands) {
        if (command.id.empty() || !idWithinLimit(command.id) || command.frame < 0 || command.frame >= upper) {
            fail(Case::invalidPlan);
        }
    }
    // The views point into the commands' own strings, so the set must not be used once the sort
    // below starts moving them.
    std::unordered_set<std::string_view> ids;
    for (const PCMPlaybackCommand& command : commands) {
        if (!ids.insert(command.id).second) fail(Case::invalidPlan);
    }
    // Commands on the same frame keep the caller's order, which decides for instance whether one
    // of them counts as coming after a stop.
    std::stable_sort(commands.begin(), commands.end(),
                     [](const PCMPlaybackCommand& l, const PCMPlaybackCommand& r) { return l.frame < r.frame; });

    const std::int64_t maxFade = sampleRate * 60;
    const auto fadeOK = [maxFade](std::int64_t n) { return n >= 0 && n <= maxFade; };
    // First frame at which each source may start another transition. Appends and stops neither
    // consult nor move these.
    std::int64_t freeA = 0;
    std::int64_t freeB = 0;
    bool stopSeen = false;
    for (const PCMPlaybackCommand& command : commands) {
        if (stopSeen) fail(Case::commandAfterStop);
        if (const auto* s = std::get_if<PCMPlaybackCommand::SwitchPlaylist>(&command.action)) {
            if (!fadeOK(s->fadeOutFrames) || !fadeOK(s->fadeInFrames)) fail(Case::invalidPlan);
            if (s->playlist.sampleRate() != sampleRate) fail(Case::invalidPlan);
            if (route == PlaybackRoute::stereoA && s->source != PlaybackSource::a) fail(Case::invalidPlan);
            const std::int64_t end = command.blockingEndFrame();
            std::int64_t& free = (s->source == PlaybackSource::a) ? freeA : freeB;
            // The end is exclusive: after a switch ending at 1481, the same source may switch
            // again at 1481 but not at 1480. The other source is unaffected.
            if (command.frame < free) fail(Case::overlappingTransitions);
            free = end;
        } else if (const auto* a = std::get_if<PCMPlaybackCommand::AppendPlaylists>(&command.action)) {
            PCMPlaylistAppend::validate(a->appends, sampleRate, route);
        } else if (const auto* stop = std::get_if<PCMPlaybackCommand::Stop>(&command.action)) {
            if (!fadeOK(stop->fadeOutFrames)) fail(Case::invalidPlan);
            // The result is not needed; the call is made so that an end frame that overflows fails
            // here.
            command.blockingEndFrame();
            stopSeen = true;
        } else if (const auto* c = std::get_if<PCMPlaybackCommand::Chime>(&command.action)) {
            if (!fadeOK(c->fadeOutFrames) || !fadeOK(c->resumeFadeInFrames)) fail(Case::invalidPlan);
            if (!c->source || c->source->id().empty()) fail(Case::invalidPlan);
            const std::int64_t frames = c->source->frameCount();
            if (frames < 1 || frames > day || c->source->sampleRate() != sampleRate) fail(Case::invalidPlan);
            // A chime needs both sources free and then occupies both until its resume fade-in
            // ends.
            if (command.frame < freeA || command.frame < freeB) fail(Case::overlappingTransitions);
            const std::int64_t end = command.blockingEndFrame();
            freeA = end;
            freeB = end;
        }
    }
    commands_ = std::make_shared<const std::vector<PCMPlaybackCommand>>(std::move(commands));
}

JsonValue PCMCommandEvent::json() const {
    JsonValue object = JsonValue::object();
    object["id"] = id;
    object["frame"] = frame;
    object["result"] = result;
    object["detail"] = detail;
    return object;
}

PCMCommandEvent PCMCommandEvent::fromJson(const JsonObjectReader& object) {
    return PCMCommandEvent{object.string("id"), object.int64("frame"), object.string("result"),
                           object.string("detail")};
}

// A rejected command also advances next, so a failure does not hold up the commands behind it.
void PCMCommandCursor::record(const PCMPlaybackCommand& command, const std::exception_ptr& error) {
    checked::saturatingIncrement(next);
    checked::saturatingIncrement(consumed);
    checked::saturatingIncrement(error ? rejected : applied);
    PCMCommandEvent event{command.id, command.frame, error ? "rejected" : "applied", {}};
    if (error) event.detail = text::prefixCharacters(describeError(error), maximumDetailCharacters);
    // A true result from append counts as one dropped event.
    if (events.append(std::move(event))) checked::saturatingIncrement(dropped);
}

}  // namespace sorvanti
