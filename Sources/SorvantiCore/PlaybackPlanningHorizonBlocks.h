#pragma once

#include <cstdint>

#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"

namespace sorvanti {

// The size of the next block to prepare at frame `at` within a planning horizon: the extent's
// next block, or 0 when that block would cross the horizon's end (blocks are never shortened
// to fit). Throws PlaybackPlanningError outsideHorizon when `at` lies outside
// [firstUnpreparedFrame, throughFrame]; the extent's BufferWindowError passes through.
std::int64_t nextFrameCount(const PlaybackPlanningHorizon& horizon, std::int64_t at, const PlaybackExtent& extent,
                            std::int64_t blockFrames);

}  // namespace sorvanti
