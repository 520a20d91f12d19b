#pragma once

// Releases, clock readings and controller settings shared by the release plan tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/LocalProgramFixtures.h"
#include "Fixtures/ScriptedReleasePlanTransport.h"
#include "SorvantiAudio/Calendar/HotelReleasePlanController.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti::testing {

constexpr std::int64_t planRate = 48000;
// 2023-11-14T22:13:20Z: a whole second, so that whole-second offsets map to exact frames.
constexpr WallInstant planWallStart = 1'700'000'000.0;

using Definition = LocalHotelProgramDefinition;

// A release store over the fixture's pattern assets; releases registered on demand and loaded
// as the store prepares them.
struct PlanReleases {
    fixtures::ReleaseFixture fixture;
    HotelReleaseStore store;

    explicit PlanReleases(int assets = 3, std::int64_t frames = fixtures::ReleaseFixture::assetFrames)
        : fixture(assets, frames),
          store(fixture.storeDirectory(), fixtures::ReleaseFixture::hotelID, fixtures::ReleaseFixture::roomyLimits()) {}

    static HotelReleaseSelection selection(std::int64_t generation, const std::string& current,
                                           std::optional<std::string> previous = std::nullopt) {
        return HotelReleaseSelection{.schemaVersion = 1,
                                     .hotelID = fixtures::ReleaseFixture::hotelID,
                                     .generation = generation,
                                     .currentReleaseID = current,
                                     .previousReleaseID = std::move(previous)};
    }
    // The fixture's programme ("main" on lane a all day, stereoA) over `assets`, changed as asked.
    Definition definition(const std::vector<int>& assets, const std::string& revision = "r1",
                          const std::function<void(Definition&)>& change = {}) const {
        Definition definition = fixture.definition(assets, revision);
        if (change) change(definition);
        return definition;
    }
    // Registers the definition and returns its prepared release under a selection of
    // `generation` whose previous release is `previous`.
    SelectedHotelRelease selected(const Definition& definition, std::int64_t generation,
                                  std::optional<std::string> previous = std::nullopt) {
        const std::string id = store.registerRelease(definition, fixture.assetStore()).releaseID;
        return SelectedHotelRelease{selection(generation, id, std::move(previous)), store.load(id)};
    }
    // The next release of a chain: generation + 1, the chain's current release as previous.
    SelectedHotelRelease next(const SelectedHotelRelease& from, const Definition& definition) {
        return selected(definition, from.selection.generation + 1, from.selection.currentReleaseID);
    }
};

// Clock readings of one output epoch whose frames advance exactly with wall time and uptime.
struct PlanClock {
    UUID epoch = UUID::random();
    WallInstant wallStart = planWallStart;
    double uptimeStart = 100;

    PlaybackClockObservation at(std::int64_t frame) const {
        const double seconds = static_cast<double>(frame) / static_cast<double>(planRate);
        return PlaybackClockObservation(wallStart + seconds, uptimeStart + seconds, frame, epoch);
    }
    PlaybackClockObservation at(std::int64_t frame, const UUID& other) const {
        const PlaybackClockObservation o = at(frame);
        return PlaybackClockObservation(o.wallTime(), o.uptime(), frame, other);
    }
};

inline HotelReleasePlanController::Settings planSettings(std::int64_t horizonFrames = 480000,
                                                         std::int64_t refreshLeadFrames = 96000,
                                                         std::int64_t maximumReleases = 32,
                                                         std::int64_t maximumMetadataBytes = 67108864) {
    return HotelReleasePlanController::Settings{
        .limits = HotelReleasePlanLimits({.maximumReleases = maximumReleases,
                                          .maximumMetadataBytes = maximumMetadataBytes}),
        .rollingPlan =
            HotelReleaseRollingPlan({.horizonFrames = horizonFrames, .refreshLeadFrames = refreshLeadFrames}),
        .wallTolerance = 0.05,
        .audioTolerance = 0.05};
}

// The planning state of lane a playing `release`'s "main" at `frame`.
inline PCMPlanningState playingMain(const SelectedHotelRelease& release, std::int64_t frame) {
    return PCMPlanningState{.frame = frame,
                            .playlistA = "main",
                            .playlistB = std::nullopt,
                            .playlistContentA = release.release.program().playlistContentID("main"),
                            .playlistContentB = std::nullopt,
                            .transitionInProgress = false};
}

}  // namespace sorvanti::testing
