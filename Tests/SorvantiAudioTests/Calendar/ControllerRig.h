#pragma once

// A release plan controller over the scripted plan transport, with the first release of a chain
// of the fixture's programmes, driven frame by frame.

#include <memory>
#include <optional>
#include <string>

#include "CalendarTestSupport.h"

namespace sorvanti::testing {

struct ControllerRig {
    PlanReleases r;
    SelectedHotelRelease r1;
    std::shared_ptr<fixtures::ScriptedReleasePlanTransport> transport;
    PlanClock clock;
    std::unique_ptr<HotelReleasePlanController> controller;
    // The generation under which readings are handed to tick.
    std::uint64_t generation = 0;

    // The transport reports an active output on the clock's epoch unless `output` says otherwise.
    explicit ControllerRig(PlaybackExtent extent = PlaybackExtent::continuous(),
                           std::optional<HotelReleasePlanController::Settings> settings = std::nullopt,
                           std::optional<HotelReleasePlanOutput> output = std::nullopt)
        : r1(r.selected(r.definition({0}), 1)),
          transport(std::make_shared<fixtures::ScriptedReleasePlanTransport>(extent)) {
        transport->setOutput(output.value_or(HotelReleasePlanOutput::active(clock.epoch)));
        controller = std::make_unique<HotelReleasePlanController>(r1, transport, settings.value_or(planSettings()));
    }

    HotelReleasePlanController* operator->() const { return controller.get(); }

    // One pass: produced up to `produced`, delivered and read on the clock at `delivered`.
    void tick(std::int64_t delivered, std::int64_t produced) {
        transport->setFrames(produced, delivered);
        controller->tick(clock.at(delivered), generation);
    }
    // The same without a usable clock reading.
    void tickWithoutClock(std::int64_t delivered, std::int64_t produced) {
        transport->setFrames(produced, delivered);
        controller->tick(std::nullopt, generation);
    }
    // The producer applies the last submission at `produced`; the next pass reads it.
    void apply(std::int64_t delivered, std::int64_t produced) {
        transport->applyLast(produced);
        tick(delivered, produced);
    }
    // First pass and its plan applied: `scheduled` with the horizon installed at `produced`.
    void schedule(std::int64_t produced = 16384) {
        tick(0, produced);
        apply(0, produced);
    }
    // "clear" or "plan": a clear builds nothing from any state, while a plan cannot build for a
    // lane that plays nothing.
    std::string lastKind() const {
        const auto outcome = transport->run(transport->submissionCount() - 1, fixtures::planningStateAt(0));
        return outcome.succeeded() && outcome.commands.empty() ? "clear" : "plan";
    }
    HotelReleasePlanState state() const { return controller->state(); }
};

}  // namespace sorvanti::testing
