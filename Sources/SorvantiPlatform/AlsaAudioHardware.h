#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "SorvantiPlatform/AlsaSystem.h"
#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiPlatform/AudioTopology.h"

namespace sorvanti {

class SimulatedAudioHardware;

// The machine's ALSA sound cards as audio hardware.
//
// Devices: the machine's own card, the first built-in card (any driver but the USB audio driver
// and the virtual ones) with a "Headphone Jack" control or else the first built-in card, gives "BuiltInSpeakerDevice" (transport built-in, no jack property, one speaker stream) and,
// when the card has a "Headphone Jack" control, "BuiltInHeadphoneOutputDevice" (transport
// built-in, the jack property with the control's value, one headphone stream); both render to
// the card's first playback PCM. Every playback PCM of the other cards is one device
// with UID "ALSA:<card id>:<PCM number>", transport USB for the USB audio driver, otherwise
// 'pci ' ('virt' for the virtual drivers). Streams carry the PCM's rate, channels and format;
// a device is alive while its card is there and its PCM opens with the setup playback uses
// (AlsaPCMSetup), or is open here. The default output is "BuiltInSpeakerDevice" when there is a
// built-in card, else the first device. alsa-lib's configuration is read anew once its files
// changed (AlsaConfiguration): the next look tries every PCM again (one open here once it has
// closed), and an engine attached later opens its PCM as the files define it then.
//
// An event thread waits for control events and looks at the cards at least once a second; a
// device that goes away or changes (jack, alive, streams) stops the engines on it and posts
// their configuration-change notification. Engines render on one device thread per PCM, in
// the periods the PCM granted, each once the PCM has room for it (a wait for room that returns
// at once without it is followed by a pause of a quarter period, 1 to 10 ms, before the next;
// one that fails is the PCM's failure, an underrun for -EPIPE), with the cycle's host time
// from the PCM's monotonic timestamp and the presentation latency from its delay; the thread
// fills the buffer with silence first (after a suspend too), the engines' sample time moving
// on through it, and the device's I/O buffer duration is the granted period. A PCM that does
// not play 48 kHz is opened at its nearest rate and gets the engines' frames through a
// DeviceRateStage: the engines' frames, render times and latency stay on the 48 kHz timeline,
// and the latency includes what the converter holds. A PCM that fails (unplugged) leaves its
// device not alive and its engines stopped and told; one that ran dry (an underrun: its device
// thread held up for longer than what the PCM held, as the PCM says when the thread goes on)
// stops and tells its engines too, its device still there and alive, and the next engine opens
// it afresh. A hold-up the PCM rode out plays on: a period waits until every engine playing on it
// has that period scheduled, while the PCM still holds a period and a half, and after a hold-up
// until the PCM is full again, while it holds more than 60 ms (or that period and a half).
class AlsaAudioHardware : public AudioHardware {
public:
    // Reads the cards at once; host times come from `clock`, which must be the monotonic one
    // the PCM timestamps use (the system clock) when engines render.
    AlsaAudioHardware(std::unique_ptr<AlsaSystem> system, std::shared_ptr<const Clock> clock);
    ~AlsaAudioHardware() override;

    static std::shared_ptr<AlsaAudioHardware> make(std::unique_ptr<AlsaSystem> system,
                                                   std::shared_ptr<const Clock> clock);
    // The machine's cards (AlsaSystem::machine) on the system clock.
    static std::shared_ptr<AlsaAudioHardware> machine();

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const override;
    AudioStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& size) const override;
    AudioStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::uint32_t& ioSize, void* data) const override;
    AudioStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::optional<std::string>& value) const override;

    std::optional<AudioObjectID> defaultOutputDevice() const override;
    bool isKnownDevice(AudioObjectID device) const override;
    // Opens and sets up the device's PCM when no engine renders on it yet; a PCM another program
    // holds, or one that refuses a setting, gives deviceUnavailable with a payload saying so, and
    // the device reads not alive until it opens.
    void attachEngine(AudioObjectID device, const std::shared_ptr<AudioEngine>& engine) override;
    void detachEngine(const AudioEngine* engine) override;
    double deviceLatency(AudioObjectID device) const override;
    // The period its PCM granted: the open one's, else the one its last probe was granted.
    double deviceIOBufferDuration(AudioObjectID device) const override;
    // While the device's PCM fails to open (another program holds it, it is gone or never was)
    // or refuses a setting, what failed, as a failed start reports it.
    std::optional<std::string> unavailableReason(AudioObjectID device) const override;

    // Underruns of the device's latest stream (the first one ends it).
    std::int64_t underruns(AudioObjectID device) const;

private:
    struct Stream;

    // Reads the cards and applies what changed; the event thread's work.
    void refresh();
    void eventLoop();
    void renderLoop(const std::shared_ptr<Stream>& stream);
    // Ends the stream's device thread and closes its PCM; returns its engines. Not on the
    // stream's own thread.
    std::vector<std::shared_ptr<AudioEngine>> closeStream(const std::string& pcm);
    std::shared_ptr<const SimulatedAudioHardware> model() const;

    std::unique_ptr<AlsaSystem> system_;
    mutable std::mutex mutex_;
    // The property model: the devices the cards give, as a stepped simulation that never renders.
    std::shared_ptr<const SimulatedAudioHardware> model_;
    AudioTopology topology_;
    std::map<AudioObjectID, std::string> pcms_;  // device → PCM name
    std::map<std::string, AudioObjectID> ids_;   // UID → object ID, never reused
    AudioObjectID nextID_ = 40;
    std::map<std::string, AlsaPCMProbe> probes_;  // PCM name → last probe
    std::set<std::string> opened_;                // PCM names that have opened here: gone, not unknown
    std::map<std::string, std::shared_ptr<Stream>> streams_;  // PCM name → open stream

    std::mutex attachMutex_;
    std::mutex refreshMutex_;
    // Guarded by refreshMutex_: looks at the cards so far, and for each PCM that refused the
    // setup the look at which it is tried again; the configuration generation the last look
    // saw, and the PCMs to be tried again since it changed (those open here once they close).
    std::uint64_t looks_ = 0;
    std::map<std::string, std::uint64_t> refusedRetryLook_;
    std::optional<std::uint64_t> configuration_;
    std::set<std::string> redefined_;
    bool stopping_ = false;
    std::thread events_;
};

}  // namespace sorvanti
