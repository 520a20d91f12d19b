#pragma once

#include <cstdint>
#include <string>

#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"

namespace sorvanti {

// Writes the exact samples playback will produce for an external loudness measurement: the
// 48 kHz stereo stream as "stereo.f32le" (L, R little-endian 32-bit floats per frame) and its
// mono down-mix as "mono.f32le", both private (0600), into an empty private directory. Keeps no
// state.
class PlaybackMP3MeasurementExport {
public:
    static constexpr const char* stereoFileName = "stereo.f32le";
    static constexpr const char* monoFileName = "mono.f32le";
    static constexpr std::int64_t freeSpaceReserve = 1073741824;

    // Free space the export asks for: frames x 12 bytes plus 1 GiB.
    static std::int64_t requiredFreeBytes(std::int64_t frames);

    // Throws MP3AssetFailure::invalidFile (directory not an own 0700-style directory, a symbolic
    // link, not empty, or a file that cannot be created exclusively), invalidLimits (too little
    // free space), sourceChanged (the file changed, or a recomputed digest differs from the
    // inspection), std::system_error for listing, file system, write and sync failures, and the
    // decoder's and resampler's errors. Both files are written and synced, or every file this
    // call created is removed again; the directory itself is never created, removed or synced.
    static void write(const PreparedPlaybackMP3Asset& asset, const std::string& directory);
};

}  // namespace sorvanti
