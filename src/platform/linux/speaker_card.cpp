#include "platform/linux/speaker_card.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/linux/sound_devices.h"

namespace {

// The library's functions, looked up when the first tone is asked for.
struct Alsa {
    decltype(&snd_lib_error_set_handler) error_handler;
    decltype(&snd_pcm_open) open;
    decltype(&snd_pcm_close) close;
    decltype(&snd_pcm_hw_params_malloc) hw_malloc;
    decltype(&snd_pcm_hw_params_free) hw_free;
    decltype(&snd_pcm_hw_params_any) hw_any;
    decltype(&snd_pcm_hw_params_set_access) hw_access;
    decltype(&snd_pcm_hw_params_set_format) hw_format;
    decltype(&snd_pcm_hw_params_set_channels_near) hw_channels;
    decltype(&snd_pcm_hw_params_set_rate_near) hw_rate;
    decltype(&snd_pcm_hw_params_set_buffer_time_near) hw_buffer_time;
    decltype(&snd_pcm_hw_params_set_period_time_near) hw_period_time;
    decltype(&snd_pcm_hw_params) hw_params;
    decltype(&snd_pcm_hw_params_get_buffer_size) hw_buffer_size;
    decltype(&snd_pcm_sw_params_malloc) sw_malloc;
    decltype(&snd_pcm_sw_params_free) sw_free;
    decltype(&snd_pcm_sw_params_current) sw_current;
    decltype(&snd_pcm_sw_params_set_start_threshold) sw_start;
    decltype(&snd_pcm_sw_params_get_boundary) sw_boundary;
    decltype(&snd_pcm_sw_params_set_silence_threshold) sw_silence_threshold;
    decltype(&snd_pcm_sw_params_set_silence_size) sw_silence_size;
    decltype(&snd_pcm_sw_params) sw_params;
    decltype(&snd_pcm_state) state;
    decltype(&snd_pcm_prepare) prepare;
    decltype(&snd_pcm_start) start;
    decltype(&snd_pcm_writei) writei;
    decltype(&snd_pcm_recover) recover;
};

Alsa a;
snd_pcm_t* pcm = nullptr;
unsigned rate = 48000;
unsigned channels = 1;
snd_pcm_uframes_t buffer_frames = 0;

constexpr int16_t level = 8000;       // a quarter of full scale
constexpr int64_t lead_ms = 20;       // played once this much is written, against gaps
constexpr int64_t join_ns = 1000000;  // a tone this close behind the last one joins it

int hz_now = 0;      // the tone being played; 0 between tones
int64_t written_to;  // the moment up to which samples have been written
int64_t carry;       // what is left of a frame, in frames times 1e9
uint64_t phase;      // sample count times hz, modulo the rate: where in its period the wave is

void no_messages(const char*, int, const char*, int, const char*, ...) {}

template <class F>
bool find(void* lib, F& f, const char* name)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

bool load()
{
    void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    bool ok = find(lib, a.error_handler, "snd_lib_error_set_handler") && find(lib, a.open, "snd_pcm_open") &&
              find(lib, a.close, "snd_pcm_close") && find(lib, a.hw_malloc, "snd_pcm_hw_params_malloc") &&
              find(lib, a.hw_free, "snd_pcm_hw_params_free") && find(lib, a.hw_any, "snd_pcm_hw_params_any") &&
              find(lib, a.hw_access, "snd_pcm_hw_params_set_access") &&
              find(lib, a.hw_format, "snd_pcm_hw_params_set_format") &&
              find(lib, a.hw_channels, "snd_pcm_hw_params_set_channels_near") &&
              find(lib, a.hw_rate, "snd_pcm_hw_params_set_rate_near") &&
              find(lib, a.hw_buffer_time, "snd_pcm_hw_params_set_buffer_time_near") &&
              find(lib, a.hw_period_time, "snd_pcm_hw_params_set_period_time_near") &&
              find(lib, a.hw_params, "snd_pcm_hw_params") &&
              find(lib, a.hw_buffer_size, "snd_pcm_hw_params_get_buffer_size") &&
              find(lib, a.sw_malloc, "snd_pcm_sw_params_malloc") && find(lib, a.sw_free, "snd_pcm_sw_params_free") &&
              find(lib, a.sw_current, "snd_pcm_sw_params_current") &&
              find(lib, a.sw_start, "snd_pcm_sw_params_set_start_threshold") &&
              find(lib, a.sw_boundary, "snd_pcm_sw_params_get_boundary") &&
              find(lib, a.sw_silence_threshold, "snd_pcm_sw_params_set_silence_threshold") &&
              find(lib, a.sw_silence_size, "snd_pcm_sw_params_set_silence_size") &&
              find(lib, a.sw_params, "snd_pcm_sw_params") && find(lib, a.state, "snd_pcm_state") &&
              find(lib, a.prepare, "snd_pcm_prepare") && find(lib, a.start, "snd_pcm_start") &&
              find(lib, a.writei, "snd_pcm_writei") && find(lib, a.recover, "snd_pcm_recover");
    if (!ok)
        dlclose(lib);
    return ok;
}

// S16 at a rate near 48 kHz, as many channels as the device wants from
// one up; started once `lead_ms` are written; silence where nothing is.
bool configure()
{
    snd_pcm_hw_params_t* hw = nullptr;
    if (a.hw_malloc(&hw) < 0)
        return false;
    unsigned buffer_us = 100000, period_us = 5000;
    bool ok = a.hw_any(pcm, hw) >= 0 && a.hw_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              a.hw_format(pcm, hw, SND_PCM_FORMAT_S16) >= 0 && a.hw_channels(pcm, hw, &channels) >= 0 &&
              a.hw_rate(pcm, hw, &rate, nullptr) >= 0 && a.hw_buffer_time(pcm, hw, &buffer_us, nullptr) >= 0 &&
              a.hw_period_time(pcm, hw, &period_us, nullptr) >= 0 && a.hw_params(pcm, hw) >= 0 &&
              a.hw_buffer_size(hw, &buffer_frames) >= 0 && rate > 0 && channels > 0 && buffer_frames > 0;
    a.hw_free(hw);
    if (!ok)
        return false;
    snd_pcm_sw_params_t* sw = nullptr;
    if (a.sw_malloc(&sw) < 0)
        return false;
    snd_pcm_uframes_t lead = rate * lead_ms / 1000, boundary = 0;
    ok = a.sw_current(pcm, sw) >= 0 && a.sw_start(pcm, sw, lead < buffer_frames ? lead : buffer_frames / 2) >= 0;
    // Silence filled in behind the last sample, where a device supports it.
    if (ok && a.sw_boundary(sw, &boundary) >= 0) {
        a.sw_silence_threshold(pcm, sw, 0);
        a.sw_silence_size(pcm, sw, boundary);
    }
    ok = ok && a.sw_params(pcm, sw) >= 0;
    a.sw_free(sw);
    return ok;
}

void close_at_exit()
{
    if (pcm)
        a.close(pcm);
    pcm = nullptr;
}

// Frames for the time since `written_to`, at most a buffer's worth.
snd_pcm_uframes_t frames_until(int64_t t)
{
    int64_t total = (t - written_to) * int64_t(rate) + carry;
    written_to = t;
    if (total < 0)
        total = 0;
    carry = total % 1000000000;
    int64_t n = total / 1000000000;
    return snd_pcm_uframes_t(n < int64_t(buffer_frames) ? n : int64_t(buffer_frames));
}

void play(int hz, snd_pcm_uframes_t frames)
{
    if (frames == 0)
        return;
    static std::vector<int16_t> samples;
    samples.resize(frames * channels);
    for (snd_pcm_uframes_t i = 0; i < frames; ++i) {
        int16_t v = 0;
        if (hz) {
            v = phase * 2 < rate ? level : int16_t(-level);
            phase = (phase + unsigned(hz)) % rate;
        }
        for (unsigned c = 0; c < channels; ++c)
            samples[i * channels + c] = v;
    }
    const int16_t* p = samples.data();
    snd_pcm_uframes_t left = frames;
    for (int tries = 0; left > 0 && tries < 4; ++tries) {
        snd_pcm_sframes_t n = a.writei(pcm, p, left);
        if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
            if (a.recover(pcm, int(n), 1) < 0)
                return;
            continue;
        }
        if (n < 0)
            return;  // a device that does not keep up loses samples rather than holding the dialogue
        p += size_t(n) * channels;
        left -= snd_pcm_uframes_t(n);
    }
}

}  // namespace

bool card_open()
{
    if (!load())
        return false;
    // Not a word from the library on the dialogue's screen, whatever
    // happens to the device or its configuration.
    a.error_handler(no_messages);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0)
        dup2(null, STDERR_FILENO);
    // Non-blocking: a busy device says so at once instead of being waited for.
    bool ok = a.open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0;
    ok = ok && configure();
    if (saved >= 0 && null >= 0)
        dup2(saved, STDERR_FILENO);
    if (saved >= 0)
        close(saved);
    if (null >= 0)
        close(null);
    if (!ok) {
        if (pcm)
            a.close(pcm);
        pcm = nullptr;
        return false;
    }
    std::atexit(close_at_exit);
    return true;
}

void card_on(int hz)
{
    if (!pcm)
        return;
    const int64_t t = tone_clock_ns();
    if (hz_now) {
        play(hz_now, frames_until(t));
    } else {
        snd_pcm_state_t s = a.state(pcm);
        if (s == SND_PCM_STATE_RUNNING && t - written_to >= join_ns) {
            play(0, frames_until(t));  // the pause since the last tone, whose end is still playing
        } else if (s != SND_PCM_STATE_RUNNING && s != SND_PCM_STATE_PREPARED) {
            a.prepare(pcm);
            carry = 0;
        }
        written_to = t;
    }
    hz_now = hz;
}

void card_off()
{
    if (!pcm || !hz_now)
        return;
    play(hz_now, frames_until(tone_clock_ns()));
    hz_now = 0;
    // A tone shorter than the lead is played all the same; the device
    // stops by itself at the end of what it was given.
    if (a.state(pcm) == SND_PCM_STATE_PREPARED)
        a.start(pcm);
}
