#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The facts the ALSA audio hardware reads about the machine's sound cards, behind a seam tests
// replace. Plain values: no alsa-lib header is needed to use them.
struct _snd_pcm;  // alsa-lib's snd_pcm_t

namespace sorvanti {

// Little-endian sample formats in the order a device is asked for them; s24 sits in the low
// three bytes of four.
enum class AlsaSampleFormat { float32, s32, s24, s16 };

std::size_t alsaSampleBytes(AlsaSampleFormat format);
// Converts `count` float samples to `format` at `out`, clipped to full scale (NaN gives 0).
void convertAlsaSamples(const float* samples, std::size_t count, AlsaSampleFormat format, std::uint8_t* out);

// How a playback PCM is opened: what its hardware parameters allow closest to stereo 48 kHz in
// the first format of AlsaSampleFormat's order that it takes.
struct AlsaPCMParameters {
    std::uint32_t channels = 2;
    std::uint32_t rate = 48000;
    AlsaSampleFormat format = AlsaSampleFormat::float32;
    friend bool operator==(const AlsaPCMParameters&, const AlsaPCMParameters&) = default;
};

// The settings playback asks of a PCM once it is open, in the order it asks for them.
enum class AlsaPCMSetting {
    hardwareParameters,  // a hardware configuration at all, and installing the one chosen
    access,              // interleaved read/write
    format,              // one of AlsaSampleFormat's
    channels,
    rate,
    period,
    buffer,
    softwareParameters,  // start and wake-up thresholds, monotonic timestamps
    prepare,
};

// The period and buffer a PCM granted, in its frames at its rate.
struct AlsaPCMGrant {
    std::uint32_t rate = 0;
    std::uint64_t period = 0;
    std::uint64_t buffer = 0;
    double periodSeconds() const { return rate == 0 ? 0.0 : static_cast<double>(period) / rate; }
    friend bool operator==(const AlsaPCMGrant&, const AlsaPCMGrant&) = default;
};

// What opening and setting up a playback PCM as playback does showed: the parameters obtained,
// or the negative errno it failed with (-EBUSY: another program holds it; -ENOENT: no PCM has
// that name; -ENODEV: no card has that id) and, when it opened, the setting it refused; and the
// period and buffer it granted, once it got that far (a PCM refused for its period or buffer
// says what it granted). An open that failed while alsa-lib's configuration did not read says
// why it did not (AlsaConfiguration::Use::failure()).
struct AlsaPCMProbe {
    AlsaPCMProbe() = default;
    AlsaPCMProbe(int error, std::optional<AlsaPCMParameters> parameters,
                 std::optional<AlsaPCMSetting> refused = std::nullopt, std::optional<AlsaPCMGrant> granted = std::nullopt)
        : error(error), parameters(parameters), refused(refused), granted(granted) {}

    int error = 0;
    std::optional<AlsaPCMParameters> parameters;
    std::optional<AlsaPCMSetting> refused;
    std::optional<AlsaPCMGrant> granted;
    std::optional<std::string> configurationFailure;
    friend bool operator==(const AlsaPCMProbe&, const AlsaPCMProbe&) = default;
};

struct AlsaPlaybackPCM {
    int device = 0;    // the PCM number on its card
    std::string name;  // what alsa-lib opens, "hw:CARD=<id>,DEV=<n>" for a real card
    friend bool operator==(const AlsaPlaybackPCM&, const AlsaPlaybackPCM&) = default;
};

struct AlsaCardFacts {
    std::string id;      // the card's id string
    std::string driver;  // "HDA-Intel", "USB-Audio", ...
    // The card's CARD-interface boolean control named like "Headphone Jack": absent when the card
    // has none; holds no value when the control could not be read.
    std::optional<std::optional<bool>> headphoneJack;
    std::vector<AlsaPlaybackPCM> playback;
    friend bool operator==(const AlsaCardFacts&, const AlsaCardFacts&) = default;
};

// The source of ALSA facts and change events. Called only by one AlsaAudioHardware: cards(),
// probe() and configurationGeneration() from any of its threads (one at a time), waitForChange()
// from its event thread, and the device-thread calls from each PCM's device thread, several
// PCMs' at once.
class AlsaSystem {
public:
    virtual ~AlsaSystem() = default;

    // Has alsa-lib read its configuration anew if its files changed (AlsaConfiguration); returns
    // how often they changed in this process so far.
    virtual std::uint64_t configurationGeneration() = 0;

    // The cards in card order; a card that cannot be read is left out.
    virtual std::vector<AlsaCardFacts> cards() = 0;
    // Opens the PCM for playback without waiting, sets it up as playback will (AlsaPCMSetup)
    // and closes it; with the configuration re-read first when its files changed.
    virtual AlsaPCMProbe probe(const std::string& pcm) = 0;
    // Waits at most `timeout` for a control event (a jack change, a card going away); returns
    // early after wake().
    virtual void waitForChange(std::chrono::milliseconds timeout) = 0;
    virtual void wake() = 0;
    // Called on a device thread before it renders and writes each period to `pcm`; a test's may
    // block here to starve the PCM.
    virtual void willRender(const std::string& /*pcm*/) {}
    // A device thread's calls on its open PCM `handle`, the one named `pcm`: alsa-lib's
    // snd_pcm_avail_update, snd_pcm_wait and snd_pcm_writei (interleaved frames), and the
    // thread's pause between two of its asks. A test's may answer for alsa-lib and count them.
    virtual long availableFrames(const std::string& pcm, _snd_pcm* handle);
    virtual int waitForRoom(const std::string& pcm, _snd_pcm* handle, int milliseconds);
    virtual long writeFrames(const std::string& pcm, _snd_pcm* handle, const void* frames, unsigned long count);
    virtual void pause(const std::string& pcm, std::chrono::nanoseconds duration);

    // The machine's cards through alsa-lib, and the cards of the description file named by
    // SORVANTI_ALSA_CARDS when it is set. That file is one JSON object:
    //   {"realCards": bool (default true; false leaves the machine's own cards out),
    //    "cards": [{"id": text, "driver": text (read as a real card's driver: "HDA-Intel" is
    //               built in, "USB-Audio" is USB), "pcm": ALSA PCM name the card plays to
    //               (e.g. "file:'/tmp/out.raw',raw" or "pulse"), "jack": bool (present: the card
    //               has a "Headphone Jack" control with this value)}]}
    // Declared cards follow the real ones, each with one playback PCM numbered 0. The file is read
    // again at every look at the cards, so rewriting it (atomically) pulls a jack or removes a card
    // of a running process. A file that cannot be read or is invalid gives no cards at all.
    static std::unique_ptr<AlsaSystem> machine();
};

// A description file's cards (see AlsaSystem::machine). Throws JsonError.
struct AlsaCardsFile {
    bool realCards = true;
    std::vector<AlsaCardFacts> cards;
    static AlsaCardsFile parse(const std::string& text);
};

}  // namespace sorvanti
