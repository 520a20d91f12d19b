/*
 * Reads the machine's sound cards through alsa-lib's control interface, adds the cards a JSON
 * description file declares, and waits for the real cards' change events; it also converts float
 * samples for the device formats and passes a device thread's calls on to alsa-lib. Each look at
 * the cards refreshes a map of open controls, and the wait polls and then drains the controls
 * found there. One mutex guards that map, but the polling itself runs outside it, so a long wait
 * does not hold up a look at the cards. An eventfd polled beside the controls lets another thread
 * end the wait early.
 */
#include "SorvantiPlatform/AlsaSystem.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "SorvantiPlatform/AlsaConfiguration.h"
#include "SorvantiPlatform/AlsaPCMSetup.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Must agree with the strides in convertAlsaSamples: s24 counts four bytes, so 960 stereo frames
// of it take 960 * 2 * 4 = 7680 bytes.
std::size_t alsaSampleBytes(AlsaSampleFormat format) { return format == AlsaSampleFormat::s16 ? 2 : 4; }

// alsa-lib's negative error codes, such as -EPIPE after an underrun, come back unchanged from this
// and the next two calls, so recovery is the caller's.
long AlsaSystem::availableFrames(const std::string& /*pcm*/, snd_pcm_t* handle) { return snd_pcm_avail_update(handle); }

int AlsaSystem::waitForRoom(const std::string& /*pcm*/, snd_pcm_t* handle, int milliseconds) {
    return snd_pcm_wait(handle, milliseconds);
}

long AlsaSystem::writeFrames(const std::string& /*pcm*/, snd_pcm_t* handle, const void* frames, unsigned long count) {
    return snd_pcm_writei(handle, frames, count);
}

void AlsaSystem::pause(const std::string& /*pcm*/, std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

namespace {

template <typename T>
void storeLittleEndian(T value, std::uint8_t* out) {
    std::memcpy(out, &value, sizeof value);  // the platforms built for are little-endian
}

// Full scale maps to the largest magnitude of the negative side; the positive side clips one
// step short, as a DAC's code range is.
template <typename T>
T scaled(float sample, double fullScale, double minimum, double maximum) {
    // For s16, 0.5 gives 16384 and -1.0 gives -32768, while 1.0 gives 32768 and is clamped to
    // 32767. The clamp must come before the cast, because converting an out-of-range double to an
    // integer is undefined. Double is needed since a float cannot hold 2147483647 exactly.
    const double value = std::nearbyint(static_cast<double>(sample) * fullScale);
    return static_cast<T>(std::clamp(value, minimum, maximum));
}

}  // namespace

// `count` is in samples, not frames, and `out` needs room for count * alsaSampleBytes(format)
// bytes.
void convertAlsaSamples(const float* samples, std::size_t count, AlsaSampleFormat format, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        // NaN is tested first because std::clamp would let it through to the integer cast.
        const float sample = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
        switch (format) {
        case AlsaSampleFormat::float32:
            storeLittleEndian(sample, out + 4 * i);
            break;
        case AlsaSampleFormat::s32:
            storeLittleEndian(scaled<std::int32_t>(sample, 2147483648.0, -2147483648.0, 2147483647.0), out + 4 * i);
            break;
        case AlsaSampleFormat::s24:
            // The value is stored as a sign-extended 32-bit integer: -1.0 becomes -8388608, bytes
            // 00 00 80 FF.
            storeLittleEndian(scaled<std::int32_t>(sample, 8388608.0, -8388608.0, 8388607.0), out + 4 * i);
            break;
        case AlsaSampleFormat::s16:
            storeLittleEndian(scaled<std::int16_t>(sample, 32768.0, -32768.0, 32767.0), out + 2 * i);
            break;
        }
    }
}

AlsaCardsFile AlsaCardsFile::parse(const std::string& text) {
    const auto root = JsonObjectReader::parse(text);
    root.requireExactKeys({"cards"}, {"realCards"});
    AlsaCardsFile file;
    file.realCards = root.optionalBoolean("realCards").value_or(true);
    for (const auto& entry : root.array("cards")) {
        const auto card = entry.object();
        card.requireExactKeys({"id", "driver", "pcm"}, {"jack"});
        AlsaCardFacts facts;
        facts.id = card.string("id");
        facts.driver = card.string("driver");
        // Set only when the key is present: an empty outer optional means no jack control, while a
        // filled outer one with an empty inner one would mean a control that could not be read.
        if (const auto jack = card.optionalBoolean("jack")) facts.headphoneJack = std::optional<bool>(*jack);
        facts.playback.push_back({0, card.string("pcm")});
        file.cards.push_back(std::move(facts));
    }
    return file;
}

namespace {

std::optional<AlsaCardsFile> readCardsFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    try {
        return AlsaCardsFile::parse(contents.str());
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Matches the end of the name, so "Front Headphone Jack" counts too. The size test keeps the
// subtraction from wrapping on shorter names.
bool isHeadphoneJack(const std::string& name) {
    constexpr std::string_view suffix = "Headphone Jack";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The machine's cards through alsa-lib; each card's control handle stays open and subscribed to
// events until the card goes away.
class MachineAlsaSystem : public AlsaSystem {
public:
    // Non-blocking, because waitForChange() reads it even when a card's event, not wake(), ended
    // the poll.
    MachineAlsaSystem() : wakeFD_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    // Takes no lock, so no thread may still be in waitForChange() or another call.
    ~MachineAlsaSystem() override {
        for (auto& [card, control] : controls_) snd_ctl_close(control);
        if (wakeFD_ >= 0) close(wakeFD_);
    }

    std::vector<AlsaCardFacts> cards() override {
        std::lock_guard lock(mutex_);
        std::optional<AlsaCardsFile> declared;
        if (const char* path = std::getenv("SORVANTI_ALSA_CARDS"); path != nullptr && *path != '\0') {
            declared = readCardsFile(path);
            if (!declared) return {};
        }
        std::vector<AlsaCardFacts> result;
        if (!declared || declared->realCards) {
            // A card's control is opened by its name in the configuration.
            const AlsaConfiguration::Use configuration;
            std::map<int, snd_ctl_t*> present;
            int card = -1;
            while (snd_card_next(&card) == 0 && card >= 0) {
                snd_ctl_t* control = nullptr;
                // Known cards move from controls_ to `present`, so what stays behind belongs to
                // cards that are gone. With controls 0 and 1 open and cards 0 and 2 found, 0 is
                // reused, 2 is opened and 1 is closed after the loop.
                if (const auto open = controls_.find(card); open != controls_.end()) {
                    control = open->second;
                    controls_.erase(open);
                } else {
                    const std::string name = "hw:" + std::to_string(card);
                    // A card that does not open is not kept in `present`, so the next look tries
                    // it again.
                    if (snd_ctl_open(&control, name.c_str(), SND_CTL_NONBLOCK) < 0) continue;
                    snd_ctl_subscribe_events(control, 1);
                }
                // Kept even if reading the card's facts fails below, so its events are still
                // watched.
                present[card] = control;
                if (auto facts = readCard(control)) result.push_back(std::move(*facts));
            }
            for (auto& [gone, control] : controls_) snd_ctl_close(control);
            controls_ = std::move(present);
        }
        if (declared) {
            for (auto& facts : declared->cards) result.push_back(std::move(facts));
        }
        return result;
    }

    // The temporary Use lives until the end of the statement. The calling thread must not hold
    // another one, as they are not reentrant.
    std::uint64_t configurationGeneration() override { return AlsaConfiguration::Use().generation(); }

    AlsaPCMProbe probe(const std::string& name) override {
        const AlsaPCMSetup setup = AlsaPCMSetup::open(name);
        if (setup.pcm != nullptr) snd_pcm_close(setup.pcm);
        return setup.probe;
    }

    void waitForChange(std::chrono::milliseconds timeout) override {
        std::vector<pollfd> descriptors{{wakeFD_, POLLIN, 0}};
        std::vector<snd_ctl_t*> handles;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [card, control] : controls_) {
                const int count = snd_ctl_poll_descriptors_count(control);
                if (count <= 0) continue;
                const std::size_t at = descriptors.size();
                descriptors.resize(at + static_cast<std::size_t>(count));
                // The address is taken after the resize, which may move the vector's storage.
                snd_ctl_poll_descriptors(control, &descriptors[at], static_cast<unsigned>(count));
            }
        }
        if (poll(descriptors.data(), descriptors.size(), static_cast<int>(timeout.count())) <= 0) return;
        std::uint64_t ignored = 0;
        // Reading resets the eventfd's counter, so several wakes before this point end just one
        // wait, and a wake that came before the poll still ends it.
        if (read(wakeFD_, &ignored, sizeof ignored) < 0) ignored = 0;
        // Drain the events: the caller reads the cards afresh whatever they said.
        std::lock_guard lock(mutex_);
        snd_ctl_event_t* event = nullptr;
        snd_ctl_event_alloca(&event);
        for (const auto& [card, control] : controls_) {
            // Ends once the queue is empty, as the controls are opened non-blocking. Events left
            // unread would make the next poll return at once.
            while (snd_ctl_read(control, event) > 0) {
            }
        }
    }

    void wake() override {
        const std::uint64_t one = 1;
        if (write(wakeFD_, &one, sizeof one) < 0) return;
    }

private:
    static std::optional<AlsaCardFacts> readCard(snd_ctl_t* control) {
        snd_ctl_card_info_t* info = nullptr;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(control, info) < 0) return std::nullopt;
        AlsaCardFacts facts;
        facts.id = snd_ctl_card_info_get_id(info);
        facts.driver = snd_ctl_card_info_get_driver(info);
        facts.headphoneJack = readJack(control);
        int device = -1;
        while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
            snd_pcm_info_t* pcm = nullptr;
            snd_pcm_info_alloca(&pcm);
            snd_pcm_info_set_device(pcm, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(pcm, 0);
            snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_PLAYBACK);
            // Fails for a device with no playback stream, such as a capture-only one, which is
            // then skipped.
            if (snd_ctl_pcm_info(control, pcm) < 0) continue;
            facts.playback.push_back({device, "hw:CARD=" + facts.id + ",DEV=" + std::to_string(device)});
        }
        return facts;
    }

    // Lists the controls twice, first for their count and then, with space allocated, for their
    // ids. The first matching boolean control wins.
    static std::optional<std::optional<bool>> readJack(snd_ctl_t* control) {
        snd_ctl_elem_list_t* list = nullptr;
        snd_ctl_elem_list_alloca(&list);
        if (snd_ctl_elem_list(control, list) < 0) return std::nullopt;
        const unsigned count = snd_ctl_elem_list_get_count(list);
        if (count == 0 || snd_ctl_elem_list_alloc_space(list, count) < 0) return std::nullopt;
        std::optional<std::optional<bool>> jack;
        if (snd_ctl_elem_list(control, list) >= 0) {
            for (unsigned i = 0; i < snd_ctl_elem_list_get_used(list) && !jack; ++i) {
                if (snd_ctl_elem_list_get_interface(list, i) != SND_CTL_ELEM_IFACE_CARD ||
                    !isHeadphoneJack(snd_ctl_elem_list_get_name(list, i))) {
                    continue;
                }
                snd_ctl_elem_id_t* id = nullptr;
                snd_ctl_elem_id_alloca(&id);
                snd_ctl_elem_list_get_id(list, i, id);
                snd_ctl_elem_info_t* info = nullptr;
                snd_ctl_elem_info_alloca(&info);
                snd_ctl_elem_info_set_id(info, id);
                if (snd_ctl_elem_info(control, info) < 0 ||
                    snd_ctl_elem_info_get_type(info) != SND_CTL_ELEM_TYPE_BOOLEAN) {
                    continue;
                }
                snd_ctl_elem_value_t* value = nullptr;
                snd_ctl_elem_value_alloca(&value);
                snd_ctl_elem_value_set_id(value, id);
                std::optional<bool> state;
                if (snd_ctl_elem_read(control, value) >= 0) state = snd_ctl_elem_value_get_boolean(value, 0) != 0;
                // Fills the outer optional even when `state` is empty, which records a jack that
                // exists but could not be read.
                jack.emplace(state);
            }
        }
        snd_ctl_elem_list_free_space(list);
        return jack;
    }

    std::mutex mutex_;
    // Owns the open control handles, keyed by card number; guarded by mutex_.
    std::map<int, snd_ctl_t*> controls_;
    int wakeFD_;
};

}  // namespace

std::unique_ptr<AlsaSystem> AlsaSystem::machine() { return std::make_unique<MachineAlsaSystem>(); }

}  // namespace sorvanti
