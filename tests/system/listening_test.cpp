// What the application plays on its speaker besides the voices as they come: a person's
// boost above 100 %, kept for that name across a rejoin, and the cues for someone joining
// and leaving, which the settings switch off. Measured at the test's speaker sink.
#include <QScopeGuard>
#include <QTest>
#include <array>
#include <cmath>
#include <optional>

#include "app_window.h"
#include "artifacts.h"
#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kBotTone = 500;

QString describe(double value) {
    return QString::number(value, 'f', 3);
}

// The loudest sample of the window, of full scale.
double peak(const Recording& heard, double from, double to) {
    const auto at = [&](double seconds) {
        const double count = double(heard.samples.size());
        const double index = (seconds < 0 ? heard.seconds() + seconds : seconds) * heard.sampleRate;
        return size_t(std::clamp(index, 0.0, count));
    };
    float loudest = 0;
    for (size_t i = at(from); i < at(to); ++i) {
        loudest = std::max(loudest, std::abs(heard.samples[i]));
    }
    return loudest;
}

// The cues as they are made: two notes each, the second about 0.11 s after the first.
constexpr std::array kJoinedNotes{587.33, 880.0};
constexpr std::array kLeftNotes{880.0, 587.33};
// The settings' test sound begins A4, C#5.
constexpr std::array kTestNotes{440.0, 554.37};

// When a cue of these two notes began, from `from` on (seconds of the recording): the
// first note sounds in a window of 100 ms (at a level of its own, whatever else plays),
// and the second follows within a quarter second.
std::optional<double> cueAt(const Recording& heard, double from,
                            const std::array<double, 2>& notes) {
    constexpr double kWindow = 0.1, kStep = 0.02;
    const auto sounds = [&](double hz, double at) {
        return heard.rms(at, at + kWindow) * std::sqrt(heard.share(hz, at, at + kWindow)) > 0.02;
    };
    for (double at = std::max(0.0, from); at + kWindow <= heard.seconds(); at += kStep) {
        if (!sounds(notes[0], at)) {
            continue;
        }
        for (double next = at + 0.06; next <= at + 0.25 && next + kWindow <= heard.seconds();
             next += kStep) {
            if (sounds(notes[1], next)) {
                return at;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

class ListeningTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!desktopAvailable() || !soundServerRunning()) {
            QFAIL("needs an X display, xdotool and PulseAudio: run through scripts/test");
        }
    }

    // A bot's tone at 200 % plays twice as loud as at 100 % (6 dB), still a clean tone;
    // the volume and the boost chosen come back when the bot joins again under its name.
    void theBoostDoublesAndIsKeptForTheName() {
        ServerProcess server;
        SpeakerRecorder speaker;
        std::optional<BotProcess> bot;
        bot.emplace(server.address(), "tone", QStringList{"--tone", "500"}, headlessEnvironment());
        QVERIFY(!bot->waitForEvent("login-success").is_null());
        AppWindow app;
        QVERIFY(app.hasWindow() && app.join(server.address(), "alice"));
        QVERIFY(bot->waitForRemoteStreams(1));

        // The tone at the speaker, over the last window, once a whole window of it is there.
        const auto tone = [&] {
            const Recording& heard = speaker.recording();
            return heard.rms(-1.2, -0.2) * std::sqrt(heard.share(kBotTone, -1.2, -0.2));
        };
        const auto steady = [&](double since) {
            return tone() > 0.01 && speaker.now() > since + 1.5;
        };
        QVERIFY(waitUntilRecorded([&, since = speaker.now()] { return steady(since); }));
        const double atFull = tone();
        const double peakAtFull = peak(speaker.recording(), -1.2, -0.2);
        const double shareAtFull = speaker.recording().share(kBotTone, -1.2, -0.2);

        app.click(app.boostButton(1));
        QVERIFY(app.waitUntilShown("boost-menu", [](const QImage&) { return true; }));
        app.click(app.boostMenuItem(1, 2));
        double ratio = 0;
        (void)waitUntilRecorded([&] {
            ratio = tone() / atFull;
            return ratio > 1.8 && ratio < 2.24;  // 6 dB, within 1 dB
        });
        app.screenshot("boosted");
        QVERIFY2(ratio > 1.8 && ratio < 2.24,
                 qPrintable("at 200 % the tone went to " + describe(ratio) + " of its level"));
        // Not clipped: its crest doubled with it, and it is as pure a tone as before.
        const double peakRatio = peak(speaker.recording(), -1.2, -0.2) / peakAtFull;
        const double shareBoosted = speaker.recording().share(kBotTone, -1.2, -0.2);
        QVERIFY2(peakRatio > 1.8 && peakRatio < 2.24,
                 qPrintable("its crest went to " + describe(peakRatio) + " of what it was"));
        QVERIFY2(shareBoosted > shareAtFull - 0.03,
                 qPrintable("its share of the sound went from " + describe(shareAtFull) + " to " +
                            describe(shareBoosted)));

        // Half the slider at 200 %: the level it had at 100 %.
        app.click(app.volumeSlider(1, 0.5));
        const auto nearFull = [&] {
            ratio = tone() / atFull;
            return ratio > 0.85 && ratio < 1.18;
        };
        (void)waitUntilRecorded(nearFull);
        QVERIFY2(nearFull(), qPrintable("at half and 200 %: " + describe(ratio)));

        // The bot leaves and comes back under its name with a new id: heard as chosen.
        const QString firstId = app.id();
        QVERIFY(bot->leave());
        bot.reset();
        const double leftAt = speaker.now();
        QVERIFY(waitUntilRecorded([&] { return tone() < 0.003 && speaker.now() > leftAt + 1; }));
        bot.emplace(server.address(), "tone", QStringList{"--tone", "500"}, headlessEnvironment());
        QVERIFY(bot->waitForRemoteStreams(1));
        QVERIFY(waitUntilRecorded([&, since = speaker.now()] { return steady(since); }));
        (void)waitUntilRecorded(nearFull);
        app.screenshot("boost-kept");
        QVERIFY2(nearFull(), qPrintable("after the rejoin: " + describe(ratio) +
                                        " (0.5 lost the boost, 2 the volume)"));
        QCOMPARE(app.id(), firstId);  // the application itself stayed
    }

    // Someone joining and leaving is heard as its cue on the speaker chosen (the default
    // when the one chosen is gone); switched off in the settings (as kept in the settings
    // file), nothing is.
    void joiningAndLeavingAreHeard_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("output");  // an output of the test's own; empty: the default
        QTest::addColumn<bool>("heard");
        QTest::newRow("sounds on") << QByteArray() << QString() << true;
        QTest::newRow("sounds off")
            << QByteArray("[sounds]\nenabled=false\n") << QString() << false;
        QTest::newRow("on the output chosen in an earlier run")
            << QByteArray("[audio]\noutput=test_cues\n") << "test_cues" << true;
        QTest::newRow("an output chosen earlier and gone since: on the default")
            << QByteArray("[audio]\noutput=test_unplugged\n") << QString() << true;
    }
    void joiningAndLeavingAreHeard() {
        QFETCH(QByteArray, settings);
        QFETCH(QString, output);
        QFETCH(bool, heard);
        ServerProcess server;
        std::optional<ExtraDevice> device;
        if (!output.isEmpty()) {
            device.emplace(ExtraDevice::Kind::Output, output, "Cues");
            QVERIFY(device->plugged());
        }
        SpeakerRecorder speaker(output.isEmpty() ? "spk.monitor" : output + ".monitor");
        AppWindow app(settings);
        const auto saved = qScopeGuard([&] { speaker.save(artifactPath("speaker.wav")); });
        const auto cue = [&](double from, const std::array<double, 2>& notes) {
            return cueAt(speaker.recording(), from, notes);
        };
        // Waits for the cue where it is to be heard; elsewhere, for three seconds of the
        // recording past `from` without it.
        const auto expectCue = [&](double from, const std::array<double, 2>& notes,
                                   const char* what) -> std::optional<double> {
            if (heard) {
                (void)waitUntilRecorded([&] { return cue(from, notes).has_value(); }, 15000);
                if (!cue(from, notes)) {
                    qWarning("no cue for %s", what);
                }
                return cue(from, notes);
            }
            (void)waitUntilRecorded([&] { return speaker.now() > from + 3; });
            if (const auto found = cue(from, notes)) {
                qWarning("a cue for %s at %.2f s", what, *found);
                return found;
            }
            return std::nullopt;
        };

        const double joinFrom = speaker.now();
        QVERIFY(app.hasWindow() && app.join(server.address(), "alice"));
        QCOMPARE(expectCue(joinFrom, kJoinedNotes, "one's own join").has_value(), heard);

        // Past the own cue, another joins (a low tone, far from the cue's notes).
        const double botFrom = speaker.now() + 1.2;
        QVERIFY(waitUntilRecorded([&] { return speaker.now() > botFrom; }));
        BotProcess bot(server.address(), "bob", {"--tone", "150"}, headlessEnvironment());
        QVERIFY(bot.waitForRemoteStreams(1));
        QCOMPARE(expectCue(botFrom, kJoinedNotes, "bob joining").has_value(), heard);

        const double leaveFrom = speaker.now();
        QVERIFY(bot.leave());
        QCOMPARE(expectCue(leaveFrom, kLeftNotes, "bob leaving").has_value(), heard);
    }

    // The settings' test sound plays on the output in use, the call's sounds switched off
    // or not, and only there.
    void theTestSoundPlaysOnTheOutputInUse_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("output");  // an output of the test's own; empty: the default
        QTest::newRow("the default, call sounds off")
            << QByteArray("[sounds]\nenabled=false\n") << QString();
        QTest::newRow("the output chosen in an earlier run")
            << QByteArray("[audio]\noutput=test_tone_out\n") << "test_tone_out";
    }
    void theTestSoundPlaysOnTheOutputInUse() {
        QFETCH(QByteArray, settings);
        QFETCH(QString, output);
        std::optional<ExtraDevice> device;
        std::optional<SpeakerRecorder> chosen;
        if (!output.isEmpty()) {
            device.emplace(ExtraDevice::Kind::Output, output, "Tone");
            QVERIFY(device->plugged());
            chosen.emplace(output + ".monitor");
        }
        SpeakerRecorder speaker;  // the default, "spk"
        SpeakerRecorder& heard = chosen ? *chosen : speaker;
        AppWindow app(settings);
        QVERIFY(app.hasWindow());
        const auto saved = qScopeGuard([&] { heard.save(artifactPath("test-sound.wav")); });
        app.click(app.settingsButton());
        QVERIFY2(
            app.waitUntilShown(
                "settings", [](const QImage& image) { return qBlue(image.pixel(10, 10)) < 200; }),
            "the dialog dims the window");

        // "Test", right of the output's list.
        const double from = heard.now();
        const double defaultFrom = speaker.now();
        app.click(QPoint(app.size().width() / 2, app.size().height() / 2) + QPoint(164, -31));
        (void)waitUntilRecorded(
            [&] { return cueAt(heard.recording(), from, kTestNotes).has_value(); }, 15000);
        QVERIFY2(cueAt(heard.recording(), from, kTestNotes).has_value(),
                 "no test sound on the output in use");
        if (chosen) {
            // Three seconds of the default output past the click, and none of it there.
            QVERIFY(waitUntilRecorded([&] { return speaker.now() > defaultFrom + 3; }));
            QVERIFY2(!cueAt(speaker.recording(), defaultFrom, kTestNotes).has_value(),
                     "the test sound on the default output too");
        }
    }
};

QTEST_MAIN(ListeningTest)
#include "listening_test.moc"
