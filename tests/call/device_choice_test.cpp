// The choice of microphone and output in a real call on the test's sound server, which gets
// a second output and a second microphone for it: a participant on the sound server (a bot
// with --pulse, on the same call manager as the window) moves its audio mid-call, sees a
// microphone plugged in, and falls back to the default when the device in use goes.
#include <QTemporaryDir>
#include <QTest>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kBuiltInMicrophone = 600;
constexpr double kHeadsetMicrophone = 800;
constexpr double kOtherVoice = 1000;

QString describe(double value) {
    return QString::number(value, 'f', 3);
}

bool lists(const Json& devices, const char* direction, const std::string& id) {
    for (const Json& device : devices[direction]) {
        if (device["id"] == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

class DeviceChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!soundServerRunning()) {
            QFAIL("no PulseAudio server: run through scripts/test-environment");
        }
    }

    void switchingMidCallAndLosingTheDeviceInUse() {
        ExtraDevice headphones(ExtraDevice::Kind::Output, "test_headphones", "Headphones");
        QVERIFY(headphones.plugged());
        VirtualMicrophone builtIn(kBuiltInMicrophone);
        SpeakerRecorder speaker;
        SpeakerRecorder phones("test_headphones.monitor");

        QTemporaryDir dir;
        ServerProcess server;
        BotProcess desktop(server.address(), "desktop", {"--pulse"});
        QVERIFY(!desktop.waitForEvent("login-success").is_null());
        BotProcess other(server.address(), "other",
                         {"--tone", "1000", "--record", dir.filePath("other")});
        QVERIFY(other.waitForRemoteStreams(1) && desktop.waitForRemoteStreams(1));
        const QString desktopVoice =
            dir.filePath("other/peer-" + QString::fromStdString(desktop.id()) + ".wav");
        const auto heardOfDesktop = [&](double hz) {
            return readWav(desktopVoice).share(hz, -1.2, -0.2);
        };

        // Before any choice: the defaults.
        double share = 0;
        QVERIFY2(
            waitUntilRecorded([&] { return (share = heardOfDesktop(kBuiltInMicrophone)) > 0.3; }),
            qPrintable("the built-in microphone: " + describe(share)));
        QVERIFY2(waitUntilRecorded([&] {
                     return (share = speaker.recording().share(kOtherVoice, -1.2, -0.2)) > 0.3;
                 }),
                 qPrintable("the speaker: " + describe(share)));

        // A headset plugged in mid-call shows up in the list under its name.
        desktop.command("devices");
        QVERIFY(!desktop
                     .waitFor([](const Json& e) {
                         return e["event"] == "devices" && lists(e, "outputs", "test_headphones");
                     })
                     .is_null());
        ExtraDevice headset(ExtraDevice::Kind::Microphone, "test_headset", "Headset");
        QVERIFY(headset.plugged());
        VirtualMicrophone headsetVoice(kHeadsetMicrophone, 120, "test_headset_feed");
        QVERIFY(!desktop
                     .waitFor([](const Json& e) {
                         return e["event"] == "devices" && lists(e, "inputs", "test_headset") &&
                                e["inputs"].dump().find("\"Headset\"") != std::string::npos;
                     })
                     .is_null());

        // The output moves to the headphones: the other's voice leaves the speaker for them.
        desktop.command("output test_headphones");
        QVERIFY2(waitUntilRecorded([&] {
                     return (share = phones.recording().share(kOtherVoice, -1.2, -0.2)) > 0.3;
                 }),
                 qPrintable("the headphones: " + describe(share)));
        QVERIFY2(waitUntilRecorded([&] { return speaker.recording().rms(-1.2, -0.2) < 0.001; }),
                 qPrintable("the speaker still plays: " +
                            describe(speaker.recording().rms(-1.2, -0.2))));

        // The microphone moves to the headset: the other hears it instead of the built-in one.
        desktop.command("input test_headset");
        QVERIFY2(
            waitUntilRecorded([&] { return (share = heardOfDesktop(kHeadsetMicrophone)) > 0.3; }),
            qPrintable("the headset microphone: " + describe(share)));
        QVERIFY2(
            waitUntilRecorded([&] { return (share = heardOfDesktop(kBuiltInMicrophone)) < 0.02; }),
            qPrintable("the built-in microphone is still heard: " + describe(share)));
        QVERIFY(!desktop
                     .waitFor([](const Json& e) {
                         return e["event"] == "devices" && e["input"] == "test_headset" &&
                                e["output"] == "test_headphones";
                     })
                     .is_null());

        // Each device in use goes: the default serves again, and the participant is told.
        headphones.unplug();
        QVERIFY(!desktop
                     .waitFor([](const Json& e) {
                         return e["event"] == "devices" && e["output"] == "" &&
                                e["notice"] == "\"Headphones\" is gone: using the default output.";
                     })
                     .is_null());
        QVERIFY2(waitUntilRecorded([&] {
                     return (share = speaker.recording().share(kOtherVoice, -1.2, -0.2)) > 0.3;
                 }),
                 qPrintable("back on the speaker: " + describe(share)));

        headset.unplug();
        QVERIFY(!desktop
                     .waitFor([](const Json& e) {
                         return e["event"] == "devices" && e["input"] == "" &&
                                e["notice"] == "\"Headset\" is gone: using the default microphone.";
                     })
                     .is_null());
        QVERIFY2(
            waitUntilRecorded([&] { return (share = heardOfDesktop(kBuiltInMicrophone)) > 0.3; }),
            qPrintable("back on the built-in microphone: " + describe(share)));

        QVERIFY(other.leave());
        QVERIFY(desktop.leave());
    }
};

QTEST_GUILESS_MAIN(DeviceChoiceTest)
#include "device_choice_test.moc"
