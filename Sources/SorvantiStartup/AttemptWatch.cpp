#include "SorvantiStartup/AttemptWatch.h"

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/PrivateFiles.h"

namespace sorvanti {

namespace {

constexpr std::size_t healthBudget = 65536;

std::optional<std::int64_t> integerOf(const J* value) {
    if (!value) return std::nullopt;
    try {
        return value->integer();
    } catch (const Failure&) {
        return std::nullopt;
    }
}

std::optional<J> validHealth(const std::optional<std::string>& bytes, std::int32_t childPID) {
    if (!bytes) return std::nullopt;
    J document;
    try {
        document = J::parse(*bytes);
    } catch (const Failure&) {
        return std::nullopt;
    }
    const J::Object* members = document.asObject();
    if (!members || members->empty() || integerOf(document.find("pid")) != std::int64_t{childPID}) return std::nullopt;
    const J* phase = document.find("phase");
    const J* audioState = document.find("audioState");
    if (!phase || !phase->isString() || !audioState || !audioState->isString()) return std::nullopt;
    return document;
}

}  // namespace

AttemptWatch::AttemptWatch(AttemptLimits limits, std::int32_t childPID, double start, double firstProgress)
    : limits_(limits), childPID_(childPID), start_(start), lastOutputProgress_(firstProgress) {}

void AttemptWatch::check(double now, const std::optional<std::string>& health) {
    if (std::optional<J> document = validHealth(health, childPID_)) {
        std::string digest = sha(*health);
        if (digest != healthDigest_) {
            healthDigest_ = digest;
            lastHealthChange_ = now;
            healthSeen_ = true;
        }
        std::optional<std::int64_t> frame = integerOf(document->find("observedThroughFrame"));
        bool playing = *document->find("phase") == J::string("running") &&
                       *document->find("audioState") == J::string("playing") && frame;
        if (!playing) {
            baselineSet_ = false;
            lastOutputProgress_ = now;
        } else {
            const J* runValue = document->find("runID");
            std::optional<std::string> run;
            if (runValue && runValue->isString()) run = *runValue->asString();
            if (!baselineSet_ || *frame != baselineFrame_ || run != baselineRun_) {
                baselineSet_ = true;
                baselineFrame_ = *frame;
                baselineRun_ = run;
                lastOutputProgress_ = now;
            } else if (now - lastOutputProgress_ > limits_.stallLimit) {
                pending_ = "outputStalled";
            }
        }
    }
    if (!healthSeen_) {
        if (now - start_ > limits_.startupGrace) pending_ = "startupStalled";
    } else if (now - lastHealthChange_ > limits_.stallLimit) {
        pending_ = "healthStalled";
    }
}

bool AttemptWatch::becomesStable(double now) {
    if (stable_ || pending_ || !healthSeen_ || now - start_ < limits_.stableAfter) return false;
    stable_ = true;
    return true;
}

std::optional<std::string> readHealth(const std::string& root) {
    try {
        return readFile((root == "/" ? std::string() : root) + "/health.json", healthBudget);
    } catch (const Failure&) {
        return std::nullopt;
    }
}

}  // namespace sorvanti
