// The microphone and output chosen over devices that come and go: the engine is asked to
// move, the default takes over when the device in use goes (and the user is told), and the
// meter follows the chosen microphone while it runs.
#include <QSignalSpy>
#include <QTest>

#include "fake_engine.h"
#include "managers/call_manager/audio_devices.h"

using namespace talvoro;
using namespace talvoro::testing;

Q_DECLARE_METATYPE(std::vector<talvoro::audio::AudioDevice>)

namespace {

const audio::AudioDeviceSet kHeadsetPlugged{
    {{"builtin_mic", "Built-in Microphone", ""}, {"usb_headset_mic", "USB Headset", ""}},
    {{"builtin_speaker", "Built-in Speaker", ""}, {"usb_headset_out", "USB Headset", ""}},
};

}  // namespace

class AudioDevicesTest : public QObject {
    Q_OBJECT
private slots:
    void listsTheDevicesAfterTheDefault() {
        FakeEngine engine;
        engine.deviceList.set(kHeadsetPlugged);
        AudioDevices devices(engine);
        const QVariantList inputs = devices.property("inputs").toList();
        QCOMPARE(inputs.size(), 3);
        QCOMPARE(inputs[0].toMap()["id"].toString(), "");
        QCOMPARE(inputs[0].toMap()["name"].toString(), "Default");
        QCOMPARE(inputs[2].toMap()["id"].toString(), "usb_headset_mic");
        QCOMPARE(inputs[2].toMap()["name"].toString(), "USB Headset");
        QCOMPARE(devices.property("outputs").toList().size(), 3);

        // A device plugged in later joins the list.
        QSignalSpy changed(&devices, &AudioDevices::changed);
        auto more = kHeadsetPlugged;
        more.outputs.push_back({"hdmi", "HDMI Monitor", ""});
        engine.deviceList.set(more);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(devices.property("outputs").toList().last().toMap()["name"].toString(),
                 "HDMI Monitor");
    }

    // Two devices of one name are listed so that people can tell which is which: by the
    // port each has in use, or where that does not differ, by the sound server's name.
    void devicesOfOneNameAreToldApart_data() {
        QTest::addColumn<std::vector<audio::AudioDevice>>("outputs");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("different ports")
            << std::vector<audio::AudioDevice>{{"usb_a", "USB Audio", "Headphones"},
                                               {"usb_b", "USB Audio", "Line Out"},
                                               {"hdmi", "HDMI Monitor", "HDMI"}}
            << QStringList{"Default", "USB Audio (Headphones)", "USB Audio (Line Out)",
                           "HDMI Monitor"};
        QTest::newRow("the same port")
            << std::vector<audio::AudioDevice>{{"usb_a", "USB Audio", "Speaker"},
                                               {"usb_b", "USB Audio", "Speaker"}}
            << QStringList{"Default", "USB Audio (usb_a)", "USB Audio (usb_b)"};
        QTest::newRow("no ports") << std::vector<audio::AudioDevice>{{"null_a", "Dummy Output", ""},
                                                                     {"null_b", "Dummy Output", ""}}
                                  << QStringList{"Default", "Dummy Output (null_a)",
                                                 "Dummy Output (null_b)"};
        QTest::newRow("one of them without a port")
            << std::vector<audio::AudioDevice>{{"usb_a", "USB Audio", "Headphones"},
                                               {"usb_b", "USB Audio", ""}}
            << QStringList{"Default", "USB Audio (usb_a)", "USB Audio (usb_b)"};
        QTest::newRow("names of their own")
            << std::vector<audio::AudioDevice>{{"usb_a", "USB Audio", "Headphones"},
                                               {"builtin", "Built-in Speaker", "Headphones"}}
            << QStringList{"Default", "USB Audio", "Built-in Speaker"};
    }
    void devicesOfOneNameAreToldApart() {
        QFETCH(std::vector<audio::AudioDevice>, outputs);
        QFETCH(QStringList, names);
        FakeEngine engine;
        engine.deviceList.set({{}, outputs});
        AudioDevices devices(engine);
        QStringList shown;
        for (const QVariant& entry : devices.property("outputs").toList()) {
            shown << entry.toMap()["name"].toString();
        }
        QCOMPARE(shown, names);
        // The entry chosen is the device chosen.
        const QVariantMap second = devices.property("outputs").toList()[2].toMap();
        devices.chooseOutput(second["id"].toString());
        QCOMPARE(engine.outputs, std::vector<std::string>{outputs[1].id});
    }

    void theDeviceInUseGoes_data() {
        QTest::addColumn<bool>("input");
        QTest::addColumn<QString>("notice");
        QTest::newRow("microphone")
            << true << "\"USB Headset\" is gone: using the default microphone.";
        QTest::newRow("output") << false << "\"USB Headset\" is gone: using the default output.";
    }
    void theDeviceInUseGoes() {
        QFETCH(bool, input);
        QFETCH(QString, notice);
        FakeEngine engine;
        engine.deviceList.set(kHeadsetPlugged);
        AudioDevices devices(engine);
        const QString id = input ? "usb_headset_mic" : "usb_headset_out";
        input ? devices.chooseInput(id) : devices.chooseOutput(id);
        std::vector<std::string>& asked = input ? engine.inputs : engine.outputs;
        QCOMPARE(asked, std::vector<std::string>{id.toStdString()});

        // Another device going changes nothing chosen.
        auto unplugged = kHeadsetPlugged;
        (input ? unplugged.outputs : unplugged.inputs).pop_back();
        engine.deviceList.set(unplugged);
        QCOMPARE(devices.property(input ? "input" : "output").toString(), id);
        QCOMPARE(devices.property("notice").toString(), "");

        // The one in use going: back to the default, and said.
        (input ? unplugged.inputs : unplugged.outputs).pop_back();
        engine.deviceList.set(unplugged);
        QCOMPARE(devices.property(input ? "input" : "output").toString(), "");
        QCOMPARE(asked, (std::vector<std::string>{id.toStdString(), ""}));
        QCOMPARE(devices.property("notice").toString(), notice);

        // Plugged in again, it is listed but not taken back unasked; choosing clears the notice.
        engine.deviceList.set(kHeadsetPlugged);
        QCOMPARE(devices.property(input ? "input" : "output").toString(), "");
        input ? devices.chooseInput(id) : devices.chooseOutput(id);
        QCOMPARE(devices.property("notice").toString(), "");
    }

    // A choice kept from the last run is made before the sound server lists anything; an
    // empty list (not listed yet, or the sound server gone) keeps it, a real one decides.
    void aChoiceWaitsForTheFirstListing_data() {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("notice");
        QTest::newRow("listed") << true << "usb_headset_out"
                                << "";
        QTest::newRow("missing") << false << ""
                                 << "\"usb_headset_out\" is gone: using the default output.";
    }
    void aChoiceWaitsForTheFirstListing() {
        QFETCH(bool, listed);
        QFETCH(QString, kept);
        QFETCH(QString, notice);
        FakeEngine engine;
        AudioDevices devices(engine);
        devices.chooseOutput("usb_headset_out");
        engine.deviceList.set({});
        QCOMPARE(devices.property("output").toString(), "usb_headset_out");
        QCOMPARE(devices.property("notice").toString(), "");

        auto first = kHeadsetPlugged;
        if (!listed) {
            first.outputs.pop_back();
        }
        engine.deviceList.set(first);
        QCOMPARE(devices.property("output").toString(), kept);
        QCOMPARE(devices.property("notice").toString(), notice);
        engine.deviceList.set({});  // the sound server goes
        QCOMPARE(devices.property("output").toString(), kept);
    }

    void theMeterFollowsTheChosenMicrophoneWhileOn() {
        FakeEngine engine;
        engine.deviceList.set(kHeadsetPlugged);
        AudioDevices devices(engine);
        devices.chooseInput("usb_headset_mic");
        QVERIFY(
            engine.deviceList.metered.empty());  // nothing metered while the settings are closed

        devices.setMetering(true);
        devices.chooseInput("builtin_mic");
        engine.deviceList.set(
            {{{"usb_headset_mic", "USB Headset", ""}}, {}});  // the chosen one goes
        devices.setMetering(false);
        using Metered = std::vector<std::optional<std::string>>;
        QCOMPARE(engine.deviceList.metered,
                 (Metered{"usb_headset_mic", "builtin_mic", "", std::nullopt}));
    }

    void meterLevels_data() {
        QTest::addColumn<double>("peak");
        QTest::addColumn<double>("level");
        QTest::newRow("full scale") << 1.0 << 1.0;
        QTest::newRow("-20 dB") << 0.1 << 0.667;
        QTest::newRow("-40 dB") << 0.01 << 0.333;
        QTest::newRow("-60 dB") << 0.001 << 0.0;
        QTest::newRow("below") << 0.0001 << 0.0;
        QTest::newRow("silence") << 0.0 << 0.0;
    }
    void meterLevels() {
        QFETCH(double, peak);
        QFETCH(double, level);
        FakeEngine engine;
        AudioDevices devices(engine);
        engine.deviceList.currentPeak = peak;
        devices.setMetering(true);
        QTRY_COMPARE_WITH_TIMEOUT(qRound(devices.inputLevel() * 1000), qRound(level * 1000), 2000);
    }
};

QTEST_GUILESS_MAIN(AudioDevicesTest)
#include "audio_devices_test.moc"
