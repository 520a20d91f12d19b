#pragma once

#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The JSON forms of the MP3 inspection records: objects whose keys are the field names, the
// native inspection nested under "native" with its own "timeline" object. Writing never fails
// for values made by inspection (peaks are finite). Reading requires every key with a value of
// its JSON type, ignores other keys, checks nothing else and throws JsonError.
JsonValue toJson(const MP3PlaybackTimeline& timeline);
JsonValue toJson(const MP3AssetInspection& inspection);
JsonValue toJson(const PlaybackMP3Inspection& inspection);

MP3PlaybackTimeline mp3PlaybackTimelineFromJson(const JsonObjectReader& object);
MP3AssetInspection mp3AssetInspectionFromJson(const JsonObjectReader& object);
PlaybackMP3Inspection playbackMP3InspectionFromJson(const JsonObjectReader& object);

}  // namespace sorvanti
