/*
 * A paced ALSA device for tests: an ioplug PCM whose position advances with
 * the monotonic clock at the configured rate, so a client blocks and runs
 * exactly as on a sound card.  Playback is appended to a file as it is
 * written; capture is read from a file (silence after its end).
 *
 * Configuration keys of the PCM:
 *   playback_file  path the played frames are appended to ("" drops them)
 *   capture_file   path the captured frames come from ("" gives silence)
 *   rate           the only rate offered (0: 8000 to 48000 Hz)
 *   fail_open      open fails with this negative error (0: opens)
 *   xrun_at        an xrun is reported once the position passes this many
 *                  frames (0: only real under- and overruns)
 *   stall_file     while a file of this path exists the device stalls, as
 *                  a stuck card or an unplugged USB device that reports
 *                  nothing does: its clock stands still and its descriptor
 *                  wakes no one; once the file is gone it goes on from where
 *                  it stood ("": never)
 *   report         path a line is appended to for every call the client
 *                  makes of the device ("" writes none): "hw_params rate=R
 *                  channels=C buffer=B period=P", "prepare", "start",
 *                  "transfer N", "xrun", "stall", "release", "close"
 *
 * A real underrun (playback not written in time) or overrun (capture not
 * read in time) is reported as an xrun too.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int timer;
    int file;
    FILE* report;
    long xrunAt;
    int xrunReported;
    unsigned int frameBytes;
    snd_pcm_uframes_t transferred; /* frames written or read since prepare */
    struct timespec startedAt;
    int running;
    char* stallFile;          /* NULL: the device never stalls */
    int stalled;
    struct timespec stalledAt;
    long long stalledNs;      /* time stood still since start */
} paced_t;

static void note(paced_t* p, const char* format, ...)
{
    if (p->report == NULL) {
        return;
    }
    va_list args;
    va_start(args, format);
    vfprintf(p->report, format, args);
    va_end(args);
    fputc('\n', p->report);
    fflush(p->report);
}

static long long nsBetween(const struct timespec* from, const struct timespec* to)
{
    return (long long)(to->tv_sec - from->tv_sec) * 1000000000LL + (to->tv_nsec - from->tv_nsec);
}

/* Follows the stall file: the device stalls when it appears and goes on
 * when it is gone. */
static void followStall(paced_t* p)
{
    if (p->stallFile == NULL) {
        return;
    }
    int present = access(p->stallFile, F_OK) == 0;
    if (present && !p->stalled) {
        clock_gettime(CLOCK_MONOTONIC, &p->stalledAt);
        p->stalled = 1;
        note(p, "stall");
    } else if (!present && p->stalled) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        p->stalledNs += nsBetween(&p->stalledAt, &now);
        p->stalled = 0;
        note(p, "release");
    }
}

static snd_pcm_uframes_t elapsedFrames(paced_t* p)
{
    struct timespec now;
    if (p->stalled) {
        now = p->stalledAt;
    } else {
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
    long long ns = nsBetween(&p->startedAt, &now) - p->stalledNs;
    return (snd_pcm_uframes_t)(ns * (long long)p->io.rate / 1000000000LL);
}

static int pacedStart(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &p->startedAt);
    p->stalledNs = 0;
    /* A device stalled when its client recovered from an underrun is still
     * the same stalled device: it stands still from this start and is not
     * reported stalling a second time. */
    if (p->stalled) {
        p->stalledAt = p->startedAt;
    }
    followStall(p);
    long long periodNs = (long long)io->period_size * 1000000000LL / io->rate;
    struct itimerspec spec;
    spec.it_interval.tv_sec = periodNs / 1000000000LL;
    spec.it_interval.tv_nsec = periodNs % 1000000000LL;
    spec.it_value = spec.it_interval;
    timerfd_settime(p->timer, 0, &spec, NULL);
    p->running = 1;
    note(p, "start");
    return 0;
}

static int pacedStop(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    struct itimerspec spec;
    memset(&spec, 0, sizeof(spec));
    timerfd_settime(p->timer, 0, &spec, NULL);
    p->running = 0;
    return 0;
}

static snd_pcm_sframes_t pacedPointer(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    if (!p->running) {
        return 0;
    }
    followStall(p);
    snd_pcm_uframes_t position = elapsedFrames(p);
    if (p->xrunAt > 0 && !p->xrunReported && position >= (snd_pcm_uframes_t)p->xrunAt) {
        p->xrunReported = 1;
        note(p, "xrun");
        return -EPIPE;
    }
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (position > p->transferred) {
            note(p, "xrun");
            return -EPIPE; /* the client did not keep the buffer filled */
        }
    } else if (position > p->transferred + io->buffer_size) {
        note(p, "xrun");
        return -EPIPE; /* the client did not read in time */
    }
    return (snd_pcm_sframes_t)(position % io->buffer_size);
}

static snd_pcm_sframes_t pacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    paced_t* p = io->private_data;
    char* data = (char*)areas->addr + (areas->first + areas->step * offset) / 8;
    size_t bytes = size * p->frameBytes;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (p->file >= 0 && write(p->file, data, bytes) != (ssize_t)bytes) {
            return -EIO;
        }
    } else {
        size_t got = 0;
        while (p->file >= 0 && got < bytes) {
            ssize_t n = read(p->file, data + got, bytes - got);
            if (n <= 0) {
                break;
            }
            got += (size_t)n;
        }
        memset(data + got, 0, bytes - got);
    }
    p->transferred += size;
    note(p, "transfer %lu", (unsigned long)size);
    return (snd_pcm_sframes_t)size;
}

static int pacedPrepare(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    pacedStop(io);
    p->transferred = 0;
    note(p, "prepare");
    return 0;
}

static int pacedHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params)
{
    paced_t* p = io->private_data;
    (void)params;
    p->frameBytes = io->channels * 2;
    note(p, "hw_params rate=%u channels=%u buffer=%lu period=%lu", io->rate, io->channels,
         (unsigned long)io->buffer_size, (unsigned long)io->period_size);
    return 0;
}

static int pacedPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    paced_t* p = io->private_data;
    (void)nfds;
    uint64_t expirations;
    if (pfd[0].revents & POLLIN) {
        if (read(p->timer, &expirations, sizeof(expirations)) < 0) {
            /* nothing pending: the wake-up was spurious */
        }
        /* The timer goes on ticking through a stall, so the stall file is
         * looked at while a client waits; a stalled device reports nothing. */
        followStall(p);
        *revents = p->stalled ? 0 : io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    } else {
        *revents = 0;
    }
    return 0;
}

static void release(paced_t* p)
{
    if (p->timer >= 0) {
        close(p->timer);
    }
    if (p->file >= 0) {
        close(p->file);
    }
    if (p->report != NULL) {
        fclose(p->report);
    }
    free(p->stallFile);
    free(p);
}

static int pacedClose(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    note(p, "close");
    release(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t pacedCallbacks = {
    .start = pacedStart,
    .stop = pacedStop,
    .pointer = pacedPointer,
    .transfer = pacedTransfer,
    .close = pacedClose,
    .hw_params = pacedHwParams,
    .prepare = pacedPrepare,
    .poll_revents = pacedPollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(corvelpaced)
{
    snd_config_iterator_t i, next;
    const char* playbackFile = "";
    const char* captureFile = "";
    long rate = 0;
    long failOpen = 0;
    long xrunAt = 0;
    const char* reportFile = "";
    const char* stallFile = "";
    (void)root;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) {
            continue;
        }
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
            continue;
        }
        if (strcmp(id, "playback_file") == 0) {
            snd_config_get_string(n, &playbackFile);
        } else if (strcmp(id, "capture_file") == 0) {
            snd_config_get_string(n, &captureFile);
        } else if (strcmp(id, "rate") == 0) {
            snd_config_get_integer(n, &rate);
        } else if (strcmp(id, "fail_open") == 0) {
            snd_config_get_integer(n, &failOpen);
        } else if (strcmp(id, "xrun_at") == 0) {
            snd_config_get_integer(n, &xrunAt);
        } else if (strcmp(id, "report") == 0) {
            snd_config_get_string(n, &reportFile);
        } else if (strcmp(id, "stall_file") == 0) {
            snd_config_get_string(n, &stallFile);
        } else {
            SNDERR("Unknown field %s", id);
            return -EINVAL;
        }
    }
    if (failOpen < 0) {
        return (int)failOpen;
    }

    paced_t* p = calloc(1, sizeof(*p));
    if (p == NULL) {
        return -ENOMEM;
    }
    p->file = -1;
    p->xrunAt = xrunAt;
    p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const char* path = stream == SND_PCM_STREAM_PLAYBACK ? playbackFile : captureFile;
    if (path[0] != 0) {
        p->file = stream == SND_PCM_STREAM_PLAYBACK ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                                     : open(path, O_RDONLY | O_CLOEXEC);
    }
    if (p->timer < 0 || (path[0] != 0 && p->file < 0)) {
        int err = -errno;
        release(p);
        return err;
    }
    if (reportFile[0] != 0) {
        p->report = fopen(reportFile, "ae");
    }
    if (stallFile[0] != 0 && (p->stallFile = strdup(stallFile)) == NULL) {
        release(p);
        return -ENOMEM;
    }

    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "corvel paced test device";
    p->io.callback = &pacedCallbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;

    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        release(p);
        return err;
    }
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, rate > 0 ? rate : 8000,
                                               rate > 0 ? rate : 48000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 64 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 512, 1024 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(corvelpaced);
