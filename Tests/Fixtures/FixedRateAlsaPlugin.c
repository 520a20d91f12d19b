// A test PCM type for alsa-lib that takes only one rate, as many USB DACs and HDMI sinks do:
// `type sorvanti_fixed_rate`, `slave "<PCM>"`, `rate <Hz>`, and optionally `format "<name>"`
// (else float, S32, S24 or S16) and `channels <n>` (else 1 or 2). It accepts interleaved access
// in those alone and writes what it is given to the slave, opened blocking; a writer sees the
// slave's room and waits on the slave's descriptors, so the slave's pacing is its own, as a sound
// card's is; its delay is the slave's. With `format` and `channels`, `period <frames>` makes it
// grant periods of that size alone, as fixed-period bridges and codecs do. Built as alsa-lib's
// module libasound_module_pcm_sorvanti_fixed_rate.so (see PacedAlsaSink, which declares PCMs of
// it).
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    snd_pcm_t* slave;
    snd_pcm_uframes_t slaveBuffer;
} FixedRate;

static int fixedStart(snd_pcm_ioplug_t* io) {
    (void)io;
    return 0;  // the slave starts on its own when written to
}

static int fixedStop(snd_pcm_ioplug_t* io) {
    FixedRate* self = io->private_data;
    return snd_pcm_drop(self->slave);
}

// Everything written has gone to the slave: the hardware position is the application's less what
// the slave still holds of it. A slave that ran dry holds nothing, and its next write fails.
static snd_pcm_sframes_t fixedPointer(snd_pcm_ioplug_t* io) {
    FixedRate* self = io->private_data;
    const snd_pcm_sframes_t room = snd_pcm_avail_update(self->slave);
    snd_pcm_uframes_t held = 0;
    if (room >= 0 && (snd_pcm_uframes_t)room < self->slaveBuffer) held = self->slaveBuffer - (snd_pcm_uframes_t)room;
    if (held > io->buffer_size) held = io->buffer_size;
    return (snd_pcm_sframes_t)(io->appl_ptr > held ? io->appl_ptr - held : 0);
}

static int fixedPollCount(snd_pcm_ioplug_t* io) {
    FixedRate* self = io->private_data;
    return snd_pcm_poll_descriptors_count(self->slave);
}

static int fixedPollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* descriptors, unsigned int space) {
    FixedRate* self = io->private_data;
    return snd_pcm_poll_descriptors(self->slave, descriptors, space);
}

static int fixedPollRevents(snd_pcm_ioplug_t* io, struct pollfd* descriptors, unsigned int count,
                            unsigned short* revents) {
    FixedRate* self = io->private_data;
    return snd_pcm_poll_descriptors_revents(self->slave, descriptors, count, revents);
}

static snd_pcm_sframes_t fixedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    FixedRate* self = io->private_data;
    const char* frames = (const char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    const size_t frameBytes = areas[0].step / 8;
    snd_pcm_uframes_t done = 0;
    while (done < size) {
        const snd_pcm_sframes_t written = snd_pcm_writei(self->slave, frames + done * frameBytes, size - done);
        if (written < 0) return written;
        done += (snd_pcm_uframes_t)written;
    }
    if (io->state == SND_PCM_STATE_PREPARED && snd_pcm_state(self->slave) == SND_PCM_STATE_RUNNING) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    }
    return (snd_pcm_sframes_t)size;
}

static int fixedDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
    FixedRate* self = io->private_data;
    return snd_pcm_delay(self->slave, delay);
}

static int fixedDrain(snd_pcm_ioplug_t* io) {
    FixedRate* self = io->private_data;
    return snd_pcm_drain(self->slave);
}

static int fixedPrepare(snd_pcm_ioplug_t* io) {
    FixedRate* self = io->private_data;
    return snd_pcm_prepare(self->slave);
}

static int fixedHardwareParameters(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    (void)params;
    FixedRate* self = io->private_data;
    snd_pcm_hw_params_t* slave = NULL;
    snd_pcm_hw_params_alloca(&slave);
    snd_pcm_uframes_t period = io->period_size;
    snd_pcm_uframes_t buffer = io->buffer_size;
    int error = snd_pcm_hw_params_any(self->slave, slave);
    if (error >= 0) error = snd_pcm_hw_params_set_access(self->slave, slave, io->access);
    if (error >= 0) error = snd_pcm_hw_params_set_format(self->slave, slave, io->format);
    if (error >= 0) error = snd_pcm_hw_params_set_channels(self->slave, slave, io->channels);
    if (error >= 0) error = snd_pcm_hw_params_set_rate(self->slave, slave, io->rate, 0);
    if (error >= 0) error = snd_pcm_hw_params_set_period_size_near(self->slave, slave, &period, NULL);
    if (error >= 0) error = snd_pcm_hw_params_set_buffer_size_near(self->slave, slave, &buffer);
    if (error >= 0) error = snd_pcm_hw_params(self->slave, slave);
    if (error >= 0) error = snd_pcm_hw_params_get_buffer_size(slave, &self->slaveBuffer);
    return error;
}

static int fixedClose(snd_pcm_ioplug_t* io) {
    FixedRate* self = io->private_data;
    snd_pcm_close(self->slave);
    close(io->poll_fd);
    free(self);
    return 0;
}

static const snd_pcm_ioplug_callback_t fixedCallbacks = {
    .start = fixedStart,
    .stop = fixedStop,
    .pointer = fixedPointer,
    .transfer = fixedTransfer,
    .close = fixedClose,
    .hw_params = fixedHardwareParameters,
    .prepare = fixedPrepare,
    .drain = fixedDrain,
    .delay = fixedDelay,
    .poll_descriptors_count = fixedPollCount,
    .poll_descriptors = fixedPollDescriptors,
    .poll_revents = fixedPollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(sorvanti_fixed_rate) {
    (void)root;
    const char* slaveName = NULL;
    long rate = 0;
    const char* formatName = NULL;
    long channels = 0;
    long period = 0;
    snd_config_iterator_t entry;
    snd_config_iterator_t next;
    snd_config_for_each(entry, next, conf) {
        snd_config_t* field = snd_config_iterator_entry(entry);
        const char* id = NULL;
        if (snd_config_get_id(field, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        if (strcmp(id, "slave") == 0 && snd_config_get_string(field, &slaveName) >= 0) continue;
        if (strcmp(id, "rate") == 0 && snd_config_get_integer(field, &rate) >= 0) continue;
        if (strcmp(id, "format") == 0 && snd_config_get_string(field, &formatName) >= 0) continue;
        if (strcmp(id, "channels") == 0 && snd_config_get_integer(field, &channels) >= 0) continue;
        if (strcmp(id, "period") == 0 && snd_config_get_integer(field, &period) >= 0) continue;
        SNDERR("invalid field %s", id);
        return -EINVAL;
    }
    unsigned formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S16_LE};
    unsigned formatCount = 4;
    if (formatName != NULL) {
        formats[0] = (unsigned)snd_pcm_format_value(formatName);
        formatCount = 1;
    }
    if (slaveName == NULL || rate <= 0 || channels < 0 || formats[0] == (unsigned)SND_PCM_FORMAT_UNKNOWN ||
        period < 0 || (period > 0 && (formatName == NULL || channels == 0))) {
        SNDERR("a slave and a rate are required, a format must be known, channels positive, and a period needs both");
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

    FixedRate* self = calloc(1, sizeof *self);
    if (self == NULL) return -ENOMEM;
    int error = snd_pcm_open(&self->slave, slaveName, SND_PCM_STREAM_PLAYBACK, 0);
    if (error < 0) {
        free(self);
        return error;
    }
    self->io.version = SND_PCM_IOPLUG_VERSION;
    self->io.name = "Sorvanti fixed-rate test PCM";
    self->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    // Not waited on (the slave's descriptors are), but the type wants one.
    self->io.poll_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    self->io.poll_events = POLLOUT;
    self->io.callback = &fixedCallbacks;
    self->io.private_data = self;
    if (self->io.poll_fd < 0) {
        error = -errno;
        snd_pcm_close(self->slave);
        free(self);
        return error;
    }
    error = snd_pcm_ioplug_create(&self->io, name, stream, mode);
    if (error < 0) {
        snd_pcm_close(self->slave);
        close(self->io.poll_fd);
        free(self);
        return error;
    }
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned fewestChannels = channels > 0 ? (unsigned)channels : 1;
    const unsigned mostChannels = channels > 0 ? (unsigned)channels : 2;
    if ((error = snd_pcm_ioplug_set_param_list(&self->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
        (error = snd_pcm_ioplug_set_param_list(&self->io, SND_PCM_IOPLUG_HW_FORMAT, formatCount, formats)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&self->io, SND_PCM_IOPLUG_HW_CHANNELS, fewestChannels,
                                                 mostChannels)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&self->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate, (unsigned)rate)) <
            0 ||
        (period > 0 &&
         (error = snd_pcm_ioplug_set_param_minmax(
              &self->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
              (unsigned)(period * channels * snd_pcm_format_physical_width((snd_pcm_format_t)formats[0]) / 8),
              (unsigned)(period * channels * snd_pcm_format_physical_width((snd_pcm_format_t)formats[0]) / 8))) < 0)) {
        snd_pcm_ioplug_delete(&self->io);  // closes through fixedClose
        return error;
    }
    *pcmp = self->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(sorvanti_fixed_rate)
