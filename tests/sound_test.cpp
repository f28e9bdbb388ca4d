// The alert tones as they come out: the samples the sound card is given,
// judged by ear's measure (frequency from the zero crossings, length), and
// what the PC speaker's and the console's devices are asked to do.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstring>

#include "pty.h"
#include "support.h"

namespace {

struct Tone {
    double hz, ms;
};

std::ostream& operator<<(std::ostream& o, const Tone& t) { return o << t.hz << " Hz for " << t.ms << " ms"; }

// A home whose ALSA configuration makes "default" a file: what is played
// lands in sound.wav, over the null device, without a sound card.
struct SoundHome : TempDir {
    explicit SoundHome(const std::string& device = "")
    {
        std::string conf = device.empty() ? "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" +
                                                (*this / "sound.wav") + "\"\n  format \"wav\"\n}\n"
                                          : device;
        write_file(*this / ".asoundrc", Bytes(conf.begin(), conf.end()));
    }
    std::vector<std::string> env() const { return {"HOME=" + path, "XDG_CONFIG_HOME=" + (*this / ".config")}; }
    std::string shell() const { return "export HOME='" + path + "' XDG_CONFIG_HOME='" + path + "/.config';"; }
    bool played() const { return file_exists(*this / "sound.wav"); }

    // The tones in the file: runs of one frequency, set apart by a change
    // of frequency or by silence.
    std::vector<Tone> tones() const
    {
        Bytes f = read_file(*this / "sound.wav");
        auto u16 = [&](size_t at) { return unsigned(f.at(at) | f.at(at + 1) << 8); };
        auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
        if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0)
            throw std::runtime_error("sound.wav is no WAV file");
        unsigned rate = 0, channels = 0, bits = 0;
        size_t at = 12, data = 0;
        while (at + 8 <= f.size() && !data) {
            if (std::memcmp(&f[at], "fmt ", 4) == 0) {
                channels = u16(at + 10);
                rate = u32(at + 12);
                bits = u16(at + 22);
            } else if (std::memcmp(&f[at], "data", 4) == 0) {
                data = at + 8;
                break;
            }
            at += 8 + u32(at + 4);
        }
        if (!data || bits != 16 || channels == 0 || rate == 0)
            throw std::runtime_error("sound.wav holds no 16-bit samples");
        // Runs of one sign: half periods, or silence.
        struct Run {
            int sign;
            size_t len;
        };
        std::vector<Run> runs;
        for (size_t i = data; i + 2 * channels <= f.size(); i += 2 * channels) {
            int16_t v = int16_t(u16(i));
            int sign = v > 0 ? 1 : v < 0 ? -1 : 0;
            if (!runs.empty() && runs.back().sign == sign)
                ++runs.back().len;
            else
                runs.push_back({sign, 1});
        }
        std::vector<Tone> out;
        size_t half_periods = 0, samples = 0, last = 0;
        auto close = [&] {
            // A piece of a period where one tone meets another is no tone.
            if (samples * 1000 >= 2 * rate)
                out.push_back({double(rate) * double(half_periods) / (2.0 * double(samples)),
                               1000.0 * double(samples) / double(rate)});
            half_periods = samples = 0;
        };
        for (const Run& r : runs) {
            if (r.sign == 0 || (half_periods && (r.len > last + 3 || r.len + 3 < last)))
                close();
            if (r.sign != 0) {
                ++half_periods;
                samples += r.len;
                last = r.len;
            }
        }
        close();
        return out;
    }
};

// Frequencies within 1 %, lengths within 5 ms. On the real clock a tone
// lasts as long as its waits really took, which a busy machine stretches:
// `longer_ms` allows for that.
// A card that is not there, which the library has words for.
const std::string no_card = "pcm.!default {\n  type hw\n  card \"nosuchcard\"\n}\n";

void expect_tones(const std::vector<Tone>& got, const std::vector<Tone>& want, const std::string& what,
                  double longer_ms = 5)
{
    ASSERT_EQ(got.size(), want.size()) << what << ": " << testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].hz, want[i].hz, want[i].hz / 100) << what << ", tone " << i;
        EXPECT_GE(got[i].ms, want[i].ms - 5) << what << ", tone " << i;
        EXPECT_LE(got[i].ms, want[i].ms + longer_ms) << what << ", tone " << i;
    }
}

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// Ring for each kind, on the real speaker with recorders for the PC
// speaker's and the console's devices, and the clock that does not wait.
Ran ring(const std::vector<std::string>& kinds, const SoundHome& home, const std::string& sound,
         const std::string& devices = "", const std::string& record = "/dev/null")
{
    return run_program(home.path, kinds, "",
                       home.shell() + " export MIP2PCX_SOUND=" + shell_quoted(sound) + " MIP2PCX_DEVICES=" +
                           shell_quoted(devices) + " MIP2PCX_RECORD=" + shell_quoted(record) + ";",
                       RING_PLAYER);
}

std::vector<std::string> lines_of(const std::string& file)
{
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t c : read_file(file)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    return lines;
}

// Twenty restarts of a tone, then the stop, as the device is asked.
std::vector<std::string> twenty(const std::string& start, const std::string& stop)
{
    std::vector<std::string> v(20, start);
    v.push_back(stop);
    return v;
}

// The stop that the program's end sends, whatever is sounding.
std::vector<std::string> at_exit(const std::string& stop) { return {stop}; }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string ev_800 = "event EV_SND SND_TONE 800", ev_1300 = "event EV_SND SND_TONE 1300",
                  ev_stop = "event EV_SND SND_TONE 0";
const std::string kd_800 = "KIOCSOUND 1491", kd_1300 = "KIOCSOUND 917", kd_stop = "KIOCSOUND 0";

}  // namespace

TEST(SoundCard, TonesHaveTheirFrequencyAndLengthAndKindsWithoutToneSoundNothing)
{
    struct Case {
        std::vector<std::string> kinds;
        std::vector<Tone> tones;
    } cases[] = {
        {{"1"}, {{800, 100}}},
        {{"2"}, {{1300, 100}}},
        {{"2", "2"}, {{1300, 200}}},  // the success signal: two bursts, one tone
        {{"1", "0", "3", "2"}, {{800, 100}, {1300, 100}}},
        {{"-1", "2", "4", "1"}, {{1300, 100}, {800, 100}}},
    };
    for (const Case& c : cases) {
        SoundHome home;
        const std::string what = testing::PrintToString(c.kinds);
        Ran r = ring(c.kinds, home, "card");
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out + r.err, "") << what;
        ASSERT_TRUE(home.played()) << what;
        expect_tones(home.tones(), c.tones, what);
    }
}

TEST(SoundCard, NothingOfTheCardIsOpenedWithoutATone)
{
    for (const std::vector<std::string>& kinds : {std::vector<std::string>{}, {"0"}, {"3", "-1", "0"}}) {
        SoundHome home;
        Ran r = ring(kinds, home, "card");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(home.played()) << testing::PrintToString(kinds);
    }
}

TEST(SoundCard, AMissingDeviceFallsToTheBellOrToSilenceWithoutAWord)
{
    // A card that is not there: the automatic choice rings the bell (on a
    // terminal; here the output is a file, so nothing shows), and a card
    // asked for by name gives silence. Neither says anything.
    SoundHome home(no_card);
    for (const char* sound : {"", "card"}) {
        Ran r = ring({"1", "2"}, home, sound);
        EXPECT_EQ(r.status, 0) << sound;
        EXPECT_EQ(r.out + r.err, "") << sound;
    }
}

TEST(SoundDevices, ThePcSpeakerAndTheConsoleAreAskedForTwentyRestartsThenTheStop)
{
    struct Case {
        const char* sound;
        const char* devices;
        std::vector<std::string> kinds;
        std::vector<std::string> asked;
    } cases[] = {
        {"", "speaker", {"1"}, twenty(ev_800, ev_stop) + at_exit(ev_stop)},
        {"", "speaker", {"2", "2"}, twenty(ev_1300, ev_stop) + twenty(ev_1300, ev_stop) + at_exit(ev_stop)},
        {"", "console", {"1"}, twenty(kd_800, kd_stop) + at_exit(kd_stop)},
        {"", "console", {"2"}, twenty(kd_1300, kd_stop) + at_exit(kd_stop)},
        {"", "speaker console", {"1"}, twenty(ev_800, ev_stop) + at_exit(ev_stop)},  // the PC speaker comes first
        {"console", "speaker console", {"1"}, twenty(kd_800, kd_stop) + at_exit(kd_stop)},
        {"speaker", "speaker console", {"2"}, twenty(ev_1300, ev_stop) + at_exit(ev_stop)},
        {"loud", "speaker console", {"1"}, twenty(ev_800, ev_stop) + at_exit(ev_stop)},  // unknown: automatic
        {"", "speaker console", {"0", "3"}, {}},
        {"none", "speaker console", {"1", "2"}, {}},
        {"bell", "speaker console", {"1", "2"}, {}},
        {"speaker", "console", {"1"}, {}},  // asked for by name and not there: silence
        {"console", "", {"1"}, {}},
    };
    for (const Case& c : cases) {
        SoundHome home;
        const std::string what = std::string(c.sound) + " / " + c.devices + " / " + testing::PrintToString(c.kinds);
        Ran r = ring(c.kinds, home, c.sound, c.devices, home / "asked");
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(file_exists(home / "asked") ? lines_of(home / "asked") : std::vector<std::string>{}, c.asked) << what;
        EXPECT_FALSE(home.played()) << what << ": the sound card served as well";
    }
}

// The dialogue on a terminal, with the real speaker: a refused name, then a
// finished conversion.
namespace {

struct Folder : SoundHome {
    Pty t;
    explicit Folder(const std::string& device = "") : SoundHome(device)
    {
        write_file(*this / "sunny.pcx", reference_picture(test_table()));
        write_file(*this / "wall.mip", mip_file({.X = 64, .height = 62, .count = 4}, mip_pixels(64, 64, 4, 11)));
    }
    void start(const char* binary, const std::vector<std::string>& more)
    {
        std::vector<std::string> e = env();
        e.insert(e.end(), more.begin(), more.end());
        pty_start(t, path, e, binary);
    }
    // Refuses a name, converts, leaves: false where the dialogue stopped
    // short of that.
    bool refuse_and_convert()
    {
        if (!pty_expect(t, "to EXIT: "))
            return false;
        pty_send(t, "nothere.mip\r");
        if (!pty_expect(t, " Not available !!!") || !pty_expect(t, "to EXIT: "))
            return false;
        pty_send(t, "wall.mip\r");
        if (!pty_expect(t, "Enter OUTPUT filename, or `*` to EXIT: "))
            return false;
        pty_send(t, "out.pcx\r");
        if (!pty_expect(t, "(s/m): "))
            return false;
        pty_send(t, "m");
        if (!pty_expect(t, "Copying color table") || !pty_expect(t, "to EXIT: "))
            return false;
        pty_send(t, "*\r");
        return true;
    }
    size_t bells() const { return size_t(std::count(t.seen.begin(), t.seen.end(), '\a')); }
};

}  // namespace

TEST(SoundDialogue, ARefusalAndAFinishedConversionSoundOnTheCard)
{
    // The program as installed, on the real clock.
    Folder d;
    d.start(MIP2PCX_BINARY, {"MIP2PCX_SOUND=card"});
    ASSERT_TRUE(d.refuse_and_convert()) << d.t.seen;
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_EQ(d.t.seen.find("ALSA"), std::string::npos) << d.t.seen;
    EXPECT_EQ(d.bells(), 0u);
    ASSERT_TRUE(d.played());
    expect_tones(d.tones(), {{800, 100}, {1300, 200}}, "the dialogue", 50);
}

TEST(SoundDialogue, TheCommandLineAndADialogueWithoutToneLoadNothingOfTheCard)
{
    Folder d;
    Ran help = run_program(d.path, {"--help"}, "", d.shell() + " export MIP2PCX_SOUND=card LD_DEBUG=libs;");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("libc.so"), std::string::npos) << "no loading shown:\n" << help.err;
    EXPECT_EQ(help.err.find("libasound"), std::string::npos) << help.err;
    EXPECT_NE(help.out.find("MIP2PCX_SOUND"), std::string::npos) << help.out;

    Ran cli = run_program(d.path, {"-q", "wall.mip"}, "", d.shell() + " export MIP2PCX_SOUND=card;");
    EXPECT_EQ(cli.status, 0) << cli.err;
    d.start(MIP2PCX_BINARY, {"MIP2PCX_SOUND=card"});
    ASSERT_TRUE(pty_expect(d.t, "to EXIT: "));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_FALSE(d.played());
}

TEST(SoundDialogue, EachChoiceOfOutputSoundsTheDialoguesSignals)
{
    const std::vector<std::string> speaker = twenty(ev_800, ev_stop) + twenty(ev_1300, ev_stop) +
                                             twenty(ev_1300, ev_stop) + at_exit(ev_stop);
    const std::vector<std::string> console = twenty(kd_800, kd_stop) + twenty(kd_1300, kd_stop) +
                                             twenty(kd_1300, kd_stop) + at_exit(kd_stop);
    struct Case {
        const char* sound;
        const char* devices;
        std::vector<std::string> asked;  // ending with the stop at the farewell
        size_t bells;
    } cases[] = {
        {"", "speaker console", speaker, 0},
        {"", "console", console, 0},
        {"none", "speaker console", {}, 0},
        {"bell", "speaker console", {}, 3},  // once per signal
        {"", "", {}, 3},                     // no device and no card: the bell
    };
    for (const Case& c : cases) {
        Folder d(no_card);
        const std::string what = std::string(c.sound) + " / " + c.devices;
        d.start(MIP2PCX_SOUND_RECORDED,
                {std::string("MIP2PCX_SOUND=") + c.sound, std::string("MIP2PCX_DEVICES=") + c.devices,
                 "MIP2PCX_RECORD=" + (d / "asked")});
        ASSERT_TRUE(d.refuse_and_convert()) << what << "\n" << d.t.seen;
        EXPECT_EQ(pty_wait(d.t), 1) << what;
        EXPECT_EQ(file_exists(d / "asked") ? lines_of(d / "asked") : std::vector<std::string>{}, c.asked) << what;
        EXPECT_EQ(d.bells(), c.bells) << what;
        EXPECT_EQ(d.t.seen.find("ALSA"), std::string::npos) << what << "\n" << d.t.seen;
    }
}

TEST(SoundDialogue, WithNoDeviceTheCardServesTheAutomaticChoice)
{
    // The clock that does not wait: the tones are exactly as long as the
    // dialogue's waits.
    Folder d;
    d.start(MIP2PCX_SOUND_RECORDED, {"MIP2PCX_SOUND=", "MIP2PCX_DEVICES=", "MIP2PCX_RECORD=" + (d / "asked")});
    ASSERT_TRUE(d.refuse_and_convert()) << d.t.seen;
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_FALSE(file_exists(d / "asked"));
    EXPECT_EQ(d.bells(), 0u);
    ASSERT_TRUE(d.played());
    expect_tones(d.tones(), {{800, 100}, {1300, 200}}, "the automatic choice");
}

TEST(SoundDialogue, ASignalDuringAToneLeavesItStopped)
{
    struct Case {
        const char* devices;
        std::string tone, stop;
    } cases[] = {{"speaker", ev_800, ev_stop}, {"console", kd_800, kd_stop}};
    for (const Case& c : cases) {
        Folder d;
        // The fifth restart of the refusal's tone ends the program.
        d.start(MIP2PCX_SOUND_RECORDED, {"MIP2PCX_SOUND=", std::string("MIP2PCX_DEVICES=") + c.devices,
                                         "MIP2PCX_RECORD=" + (d / "asked"), "MIP2PCX_SIGNAL_AT=5"});
        ASSERT_TRUE(pty_expect(d.t, "to EXIT: "));
        pty_send(d.t, "nothere.mip\r");
        EXPECT_EQ(pty_wait(d.t), 128 + SIGTERM) << c.devices;
        EXPECT_EQ(lines_of(d / "asked"), (std::vector<std::string>(5, c.tone) + std::vector{c.stop})) << c.devices;
        EXPECT_NE(d.t.seen.find("\033[?1049l"), std::string::npos) << c.devices << ": the screen is not restored";
    }
}
