// talvoro-bot: a headless participant for tests, benchmarks and load runs.
//   talvoro-bot --server ADDR --name NAME [--mic FILE.wav | --tone HZ] [--record DIR]
//               [--duration SECONDS] [--ice none|URL] [--relay-only] [--loopback-only] [--pulse]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>

#include "common/termination_signals.h"
#include "platform/rtc/libwebrtc_engine.h"
#include "tools/bot/bot.h"

using namespace talvoro;

namespace {

[[noreturn]] void fail(const QString& reason) {
    std::fprintf(stderr, "talvoro-bot: %s\n", reason.toUtf8().constData());
    std::exit(2);
}

constexpr int kLoginTimeoutMs = 15000;

}  // namespace

int main(int argc, char* argv[]) {
    bot::startEventClock();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(TALVORO_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription("Headless Talvoro participant.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {"server", "Signaling server address, as typed in the client.", "ADDR"},
        {"name", "User name.", "NAME"},
        {"mic", "WAV file played as the microphone, looping.", "FILE"},
        {"tone", "Tone played as the microphone (default 440 Hz).", "HZ"},
        {"record", "Writes everything heard to DIR/mix.wav, and each peer to DIR/PEER_ID.wav.",
         "DIR"},
        {"duration", "Leaves after this many seconds.", "SECONDS"},
        {"ice",
         "ICE server URL, or none (default: the public STUN server), until the signaling server "
         "names its own.",
         "none|URL"},
        {"relay-only", "Connects to peers only through a TURN relay."},
        {"loopback-only", "Gathers candidates on the loopback adapter only."},
        {"pulse",
         "Uses the sound server's default microphone and output instead of generated audio."},
        {"share",
         "Shares the X display, in a Wayland session the screen the desktop's portal grants, "
         "or a moving test pattern without either, once logged in.",
         "WIDTHxHEIGHT@FPS"},
        {"watch", "Watches the screen of this user, or of everybody who shares.", "NAME|all"},
        {"screen-grant",
         "Keeps the desktop's grant to share the screen in FILE, as the application keeps it "
         "in its settings, so that the next share does not ask again.",
         "FILE"},
        {"stats-period", "Milliseconds between statistics polls (default 250).", "MS"},
        {"password", "The room's password, for a server that asks for one.", "TEXT"},
    });
    if (!parser.parse(app.arguments())) {
        fail(parser.errorText());
    }
    if (parser.isSet("help")) {
        parser.showHelp();
    }
    if (parser.isSet("version")) {
        parser.showVersion();
    }
    if (!parser.isSet("server") || !parser.isSet("name")) {
        fail("--server and --name are required");
    }
    if (parser.isSet("mic") + parser.isSet("tone") + parser.isSet("pulse") > 1) {
        fail("--mic, --tone and --pulse exclude each other");
    }
    if (parser.isSet("pulse") && parser.isSet("record")) {
        fail("--record needs generated audio, not --pulse");
    }

    rtc::EngineOptions options;
    options.audio.device = parser.isSet("pulse") ? rtc::AudioSetup::Device::PulseAudio
                                                 : rtc::AudioSetup::Device::Generated;
    options.audio.inputWav = parser.value("mic").toStdString();
    if (parser.isSet("tone")) {
        bool ok = false;
        options.audio.toneHz = parser.value("tone").toDouble(&ok);
        if (!ok || options.audio.toneHz <= 0 || options.audio.toneHz >= 24000) {
            fail("--tone takes a frequency between 0 and 24000 Hz");
        }
    }
    if (parser.isSet("record")) {
        const QString dir = parser.value("record");
        if (!QDir().mkpath(dir)) {
            fail("cannot create " + dir);
        }
        options.audio.outputWav = QDir(dir).filePath("mix.wav").toStdString();
    }
    options.loopbackOnly = parser.isSet("loopback-only");
    if (parser.isSet("screen-grant")) {
        const QString path = parser.value("screen-grant");
        options.screenGrants.load = [path] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString()
                                                  : std::string();
        };
        options.screenGrants.save = [path](const std::string& token) {
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(QByteArray::fromStdString(token + "\n")) < 0 || !file.commit()) {
                std::fprintf(stderr, "talvoro-bot: cannot write %s\n", qPrintable(path));
            }
        };
    }

    CallManagerSettings settings;
    if (parser.isSet("ice")) {
        const QString ice = parser.value("ice");
        settings.signaling.iceConfiguration =
            Json{{"iceServers",
                  ice == "none" ? Json::array() : Json::array({{{"urls", ice.toStdString()}}})}};
    }
    if (parser.isSet("relay-only")) {
        settings.signaling.iceConfiguration["iceTransportPolicy"] = "relay";
    }
    if (parser.isSet("stats-period")) {
        bool ok = false;
        const int period = parser.value("stats-period").toInt(&ok);
        if (!ok || period < 10) {
            fail("--stats-period takes at least 10 milliseconds");
        }
        settings.statsPeriod = std::chrono::milliseconds(period);
    }
    bot::BotOptions botOptions{parser.value("record"), std::nullopt, std::nullopt};
    if (parser.isSet("share")) {
        botOptions.share = bot::parseShare(parser.value("share"));
        if (!botOptions.share) {
            fail("--share takes WIDTHxHEIGHT@FPS, such as 1280x720@15");
        }
    }
    if (parser.isSet("watch")) {
        botOptions.watch = parser.value("watch");
    }

    std::unique_ptr<rtc::Engine> engine;
    try {
        engine = rtc::createLibWebRtcEngine(options);
    } catch (const std::exception& error) {
        fail(error.what());
    }

    // The engine outlives the bot: its connections close before the engine stops.
    auto bot = std::make_unique<bot::Bot>(*engine, settings, botOptions);

    onTerminationSignals(bot.get(), [bot = bot.get()] { bot->leave(); });

    bool loggedIn = false;
    QObject::connect(bot.get(), &bot::Bot::joined, [&] { loggedIn = true; });
    QTimer::singleShot(kLoginTimeoutMs, [&] {
        if (!loggedIn) {
            fail("the server did not let us in within " + QString::number(kLoginTimeoutMs / 1000) +
                 " s");
        }
    });
    if (parser.isSet("duration")) {
        bool ok = false;
        const double seconds = parser.value("duration").toDouble(&ok);
        if (!ok || seconds <= 0) {
            fail("--duration takes a positive number of seconds");
        }
        QTimer::singleShot(static_cast<int>(seconds * 1000), bot.get(), &bot::Bot::leave);
    }

    try {
        bot->join(parser.value("server").toStdString(), parser.value("name").toStdString(),
                  parser.isSet("password") ? std::optional(parser.value("password").toStdString())
                                           : std::nullopt);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    const int code = QCoreApplication::exec();
    bot.reset();
    engine.reset();
    return code;
}
