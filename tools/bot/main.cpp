// talvoro-bot: a headless participant for tests, benchmarks and load runs.
//   talvoro-bot --server ADDR --name NAME [--mic FILE.wav | --tone HZ] [--record DIR]
//               [--duration SECONDS] [--ice none|URL] [--relay-only] [--loopback-only] [--pulse]
//               [--password-file FILE | --password TEXT] [--trust-fingerprint SHA256]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>

#include "common/detached_task.h"
#include "common/termination_signals.h"
#include "platform/certificate_trust.h"
#include "platform/rtc/libwebrtc_engine.h"
#include "services/signaling/protocol.h"
#include "tools/bot/bot.h"
#include "tools/bot/recording_files.h"

using namespace talvoro;

namespace {

// Prints one line to stderr and ends the process with code 2; a run that gets as far as the event
// loop returns the loop's own code instead. Because it never returns, callers can use a checked
// value right after the check without an else branch. std::exit does not unwind the stack, so
// objects local to main are not destroyed on this path.
[[noreturn]] void fail(const QString& reason) {
    std::fprintf(stderr, "talvoro-bot: %s\n", reason.toUtf8().constData());
    std::exit(2);
}

// Counts in milliseconds; the failure message divides it by 1000, so 15000 reads as 15 s.
constexpr int kLoginTimeoutMs = 15000;

// The first line of FILE, without its line end. A file that every user may read keeps the
// password no better than the command line would.
std::string passwordFrom(const QString& path) {
    QFile file(path);
    // The existence test comes first so that a missing file passes this check and fails at open
    // below, where the error text gives the real cause.
    if (QFile::exists(path) && (QFile::permissions(path) & QFileDevice::ReadOther)) {
        fail(path + " is readable by every user; make it readable by you only (chmod o-r)");
    }
    if (!file.open(QIODevice::ReadOnly)) {
        fail("cannot read " + path + ": " + file.errorString());
    }
    QByteArray line = file.readLine();
    // Strips every trailing line end, so a file saved with "\r\n" gives the same password as one
    // with "\n". Spaces are kept, as they may belong to the password.
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    // Catches an empty file as well as one whose first line is blank, since both leave nothing
    // after the stripping.
    if (line.isEmpty()) {
        fail("the first line of " + path + " holds no password");
    }
    return line.toStdString();
}

}  // namespace

// Turns the command line into three sets of settings: the engine's options, the call manager's and
// the bot's. Nearly all values are checked before the engine is built, so a mistyped option ends
// the run with a message and no connection attempted. After that come the engine, the bot, the
// timers, the join and the event loop, in that order.
int main(int argc, char* argv[]) {
    // Runs before anything else so that the "ms" of events also covers option parsing and engine
    // creation.
    bot::startEventClock();
    QCoreApplication app(argc, argv);
    // Has to be set before the options are handled, because showVersion prints this value.
    QCoreApplication::setApplicationVersion(TALVORO_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription("Headless Talvoro participant.");
    parser.addHelpOption();
    parser.addVersionOption();
    // An entry with a third string takes a value, and one without is a plain switch. None has a
    // default value here, so value() gives an empty string for an option left out.
    parser.addOptions({
        {"server", "Signaling server address, as typed in the client.", "ADDR"},
        {"name", "User name.", "NAME"},
        {"mic", "WAV file played as the microphone, looping.", "FILE"},
        {"tone", "Tone played as the microphone (default 440 Hz).", "HZ"},
        {"record", "Writes everything heard to DIR/mix.wav, and each peer to DIR/peer-PEER_ID.wav.",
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
        {"share-bitrate", "Sends each share to a watcher at KBPS kbit/s at most.", "KBPS"},
        {"watch", "Watches the screen of this user, or of everybody who shares.", "NAME|all"},
        {"screen-grant",
         "Keeps the desktop's grant to share the screen in FILE, as the application keeps it "
         "in its settings, so that the next share does not ask again.",
         "FILE"},
        {"identity",
         "Keeps this participant's DTLS certificate in FILE (made, readable by its owner only, "
         "when missing), so that its peers see the same identity in every run. Without it, "
         "each run has an identity of its own.",
         "FILE"},
        {"stats-period",
         "Milliseconds between ticks of the level meters (default 1000); given, the round "
         "trips are asked for as the application asks for them.",
         "MS"},
        {"report-period",
         "Milliseconds between reports of the statistics (default 1000); the counts of a "
         "report (such as a screen's frames) then cover that time.",
         "MS"},
        {"password",
         "The room's password, for a server that asks for one. Other users of this machine see "
         "it in the process list: prefer --password-file.",
         "TEXT"},
        {"password-file",
         "Reads the room's password from the first line of FILE, which must not be readable by "
         "every user.",
         "FILE"},
        {"trust-fingerprint",
         "Takes the server's certificate only if its SHA-256 fingerprint is this one (as the "
         "server's owner gives it: AB:CD:...), whoever signed it, and no other. Without it, "
         "only certificates a known authority signed are taken.",
         "SHA256"},
    });
    // parse() only reports errors, unlike process(), which would print and exit by itself. That
    // lets errors go through fail() with its exit code, and is why help and version are handled by
    // hand below. Both show functions end the process.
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
    // Each isSet counts as 0 or 1, so the sum passes 1 as soon as two of the three are given. None
    // at all is allowed.
    if (parser.isSet("mic") + parser.isSet("tone") + parser.isSet("pulse") > 1) {
        fail("--mic, --tone and --pulse exclude each other");
    }
    if (parser.isSet("pulse") && parser.isSet("record")) {
        fail("--record needs generated audio, not --pulse");
    }
    if (parser.isSet("password") && parser.isSet("password-file")) {
        fail("--password and --password-file exclude each other");
    }
    // Stays without a value when neither option is given, and join receives it that way, which
    // differs from an empty password.
    std::optional<std::string> password;
    if (parser.isSet("password-file")) {
        password = passwordFrom(parser.value("password-file"));
    } else if (parser.isSet("password")) {
        password = parser.value("password").toStdString();
    }

    rtc::EngineOptions options;
    options.audio.device = parser.isSet("pulse") ? rtc::AudioSetup::Device::PulseAudio
                                                 : rtc::AudioSetup::Device::Generated;
    options.audio.inputWav = parser.value("mic").toStdString();
    if (parser.isSet("tone")) {
        bool ok = false;
        options.audio.toneHz = parser.value("tone").toDouble(&ok);
        // Both bounds are excluded: "0" and "24000" are refused, as is text that is not a number.
        // Without --tone the engine's default stays untouched.
        if (!ok || options.audio.toneHz <= 0 || options.audio.toneHz >= 24000) {
            fail("--tone takes a frequency between 0 and 24000 Hz");
        }
    }
    if (parser.isSet("record")) {
        const QString dir = parser.value("record");
        // mkpath also creates missing parents and succeeds when the directory already exists, so a
        // second run can use the same one.
        if (!QDir().mkpath(dir)) {
            fail("cannot create " + dir);
        }
        // The engine gets the path of the mix only; the directory itself goes to the bot through
        // its options further down.
        options.audio.outputWav = QDir(dir).filePath(bot::kMixFile).toStdString();
    }
    options.loopbackOnly = parser.isSet("loopback-only");
    options.identityFile = parser.value("identity").toStdString();
    if (parser.isSet("screen-grant")) {
        const QString path = parser.value("screen-grant");
        // Both lambdas hold their own copy of the path, since they outlive this block. A file that
        // cannot be opened, as on a first run, gives an empty token; trimmed() removes the newline
        // that save adds.
        options.screenGrants.load = [path] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString()
                                                  : std::string();
        };
        options.screenGrants.save = [path](const std::string& token) {
            // QSaveFile replaces the target only on commit, so a failed write leaves the earlier
            // grant in place. A failure is printed but does not end the run.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(QByteArray::fromStdString(token + "\n")) < 0 || !file.commit()) {
                std::fprintf(stderr, "talvoro-bot: cannot write %s\n", qPrintable(path));
            }
        };
    }

    CallManagerSettings settings;
    // Nobody watches a bot's level meters; its events report once a second anyway, with
    // the round trips of that second.
    settings.statsPeriod = std::chrono::seconds(1);
    settings.fullStatsPeriod = std::chrono::seconds(1);
    if (parser.isSet("ice")) {
        const QString ice = parser.value("ice");
        // With "none" the server list is an empty array; with a URL it holds one object whose
        // "urls" is that text.
        settings.signaling.iceConfiguration =
            Json{{"iceServers",
                  ice == "none" ? Json::array() : Json::array({{{"urls", ice.toStdString()}}})}};
    }
    if (parser.isSet("relay-only")) {
        // Must follow the --ice block, which assigns the whole object and would wipe this key. Set
        // here, it adds to whichever configuration is in force.
        settings.signaling.iceConfiguration["iceTransportPolicy"] = "relay";
    }
    if (parser.isSet("stats-period")) {
        bool ok = false;
        const int period = parser.value("stats-period").toInt(&ok);
        if (!ok || period < 10) {
            fail("--stats-period takes at least 10 milliseconds");
        }
        settings.statsPeriod = std::chrono::milliseconds(period);
        // Takes the default from a fresh settings object, undoing the one second set above.
        settings.fullStatsPeriod = CallManagerSettings().fullStatsPeriod;
    }
    if (parser.isSet("trust-fingerprint")) {
        const auto fingerprint = normalizedFingerprint(parser.value("trust-fingerprint"));
        if (!fingerprint) {
            fail(
                "--trust-fingerprint takes a SHA-256 fingerprint: 32 hexadecimal pairs, such as "
                "AB:CD:...");
        }
        // A fingerprint can only be compared where the server presents a certificate, so any
        // scheme other than wss is refused here. An address that cannot be turned into a URL
        // throws, and its message becomes the failure text.
        bool encrypted = false;
        try {
            encrypted = signaling::signalingUrl(parser.value("server").toStdString()).scheme() ==
                        QLatin1String("wss");
        } catch (const std::exception& error) {
            fail(error.what());
        }
        if (!encrypted) {
            fail("--trust-fingerprint is for servers reached over TLS; " + parser.value("server") +
                 " is a loopback address, reached without");
        }
        settings.requiredCertificate = *fingerprint;
    }
    // Filled by position in the order BotOptions declares its fields; the bitrate stays unset and
    // the report period at 1000 ms unless changed below.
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
    if (parser.isSet("share-bitrate")) {
        bool number = false;
        const qint64 kbps = parser.value("share-bitrate").toLongLong(&number);
        // Both limits are allowed, so 1 and 1000000 pass while 0 is refused.
        if (!number || kbps < 1 || kbps > 1'000'000) {
            fail("--share-bitrate takes kbit/s from 1 to 1000000");
        }
        botOptions.shareBitrateKbps = kbps;
    }
    if (parser.isSet("report-period")) {
        bool ok = false;
        const int period = parser.value("report-period").toInt(&ok);
        if (!ok || period < 10) {
            fail("--report-period takes at least 10 milliseconds");
        }
        botOptions.reportPeriod = std::chrono::milliseconds(period);
    }

    // Declared outside the try block so that it lives on after it, and before the bot, which holds
    // a reference to it.
    std::unique_ptr<rtc::Engine> engine;
    try {
        engine = rtc::createLibWebRtcEngine(options);
    } catch (const std::exception& error) {
        fail(error.what());
    }

    // The engine outlives the bot: its connections close before the engine stops.
    auto bot = std::make_unique<bot::Bot>(*engine, settings, botOptions);

    // The lambda captures a plain pointer, since the unique_ptr cannot be copied and must keep
    // ownership here. leave() quits the application, so exec() returns and the normal teardown
    // below runs.
    onTerminationSignals(bot.get(), [bot = bot.get()] { bot->leave(); });

    bool loggedIn = false;
    // Connected before the join starts, so that a login cannot go unnoticed. The captured flag
    // belongs to main, whose frame lasts as long as the event loop.
    QObject::connect(bot.get(), &bot::Bot::joined, [&] { loggedIn = true; });
    // Fires once even after a successful login, and then does nothing.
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
        // Fractions work: 2.5 becomes 2500 ms. The time runs from here, not from the login, so a
        // slow join shortens the stay. With the bot as context, the timer cannot call it once it
        // is destroyed.
        QTimer::singleShot(static_cast<int>(seconds * 1000), bot.get(), &bot::Bot::leave);
    }

    // The join goes on while the event loop runs; an error that ends it prints its text and exits
    // through fail().
    startDetached(bot->join(parser.value("server").toStdString(),
                            parser.value("name").toStdString(), std::move(password)),
                  [](const std::string& error) { fail(QString::fromStdString(error)); });
    const int code = QCoreApplication::exec();
    // Both are destroyed while the application object still exists, the bot first because it uses
    // the engine.
    bot.reset();
    engine.reset();
    return code;
}
