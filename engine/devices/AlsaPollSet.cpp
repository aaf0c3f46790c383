#include "engine/devices/AlsaPollSet.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "engine/devices/AlsaPcm.hpp"
#include "runtime/Logger.hpp"

AlsaPollSet::~AlsaPollSet()
{
    close();
}

bool AlsaPollSet::open(AlsaBinding& alsa, const char* tag, snd_pcm_t* pcm)
{
    if (const int rc = alsa.snd_pcm_nonblock(pcm, 1); rc < 0) {
        AlsaPcm::logFailure(alsa, tag, "snd_pcm_nonblock", rc);
        return false;
    }
    const int count = alsa.snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) {
        AlsaPcm::logFailure(alsa, tag, "snd_pcm_poll_descriptors_count", count < 0 ? count : -EINVAL);
        return false;
    }
    _wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeUp < 0) {
        LOGE(tag, "eventfd failed, errno=%d", errno);
        return false;
    }
    _set.assign(static_cast<size_t>(count) + 1, pollfd{});
    _set[0] = pollfd{_wakeUp, POLLIN, 0};
    const int filled = alsa.snd_pcm_poll_descriptors(pcm, &_set[1], static_cast<unsigned int>(count));
    if (filled <= 0) {
        AlsaPcm::logFailure(alsa, tag, "snd_pcm_poll_descriptors", filled < 0 ? filled : -EINVAL);
        return false;
    }
    _set.resize(static_cast<size_t>(filled) + 1);
    // alsa-lib opens its device nodes close-on-exec, but a plugin's own
    // descriptors are its business: a status command must never keep the
    // sound device or a sound server's socket after the daemon lets it go.
    for (size_t i = 1; i < _set.size(); ++i) {
        const int flags = ::fcntl(_set[i].fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            ::fcntl(_set[i].fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    _alsa = &alsa;
    _pcm = pcm;
    return true;
}

void AlsaPollSet::wake()
{
    if (_wakeUp >= 0) {
        ::eventfd_write(_wakeUp, 1);
    }
}

void AlsaPollSet::wait(Until until, int timeoutMs)
{
    if (_set.empty()) {
        return;
    }
    // The wake-up is the first entry, the PCM's descriptors the rest.
    pollfd* first = until == Until::device ? &_set[1] : _set.data();
    const nfds_t count = until == Until::wakeUp ? 1 : static_cast<nfds_t>(_set.data() + _set.size() - first);
    for (pollfd& entry : _set) {
        entry.revents = 0;
    }
    if (::poll(first, count, timeoutMs) <= 0 || _set[0].revents != 0 || until == Until::wakeUp) {
        return;
    }
    // The device's own reading of what poll saw: a device may have to take
    // the wake-up back (a plugin's timer, say), or poll would return at once
    // for ever.  What it reports the next transfer finds out anyway.
    unsigned short revents = 0;
    _alsa->snd_pcm_poll_descriptors_revents(_pcm, &_set[1], static_cast<unsigned int>(_set.size() - 1), &revents);
}

void AlsaPollSet::close()
{
    if (_wakeUp >= 0) {
        ::close(_wakeUp);
        _wakeUp = -1;
    }
    _set.clear();
    _alsa = nullptr;
    _pcm = nullptr;
}
