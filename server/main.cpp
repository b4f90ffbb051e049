// talvoro-server: the signaling server a Talvoro room meets on.
//   talvoro-server [--listen HOST:PORT] [--cert FILE --key FILE | --no-tls] [--grace SECONDS]
//                  [--handshake-timeout SECONDS] [--login-timeout SECONDS]
//                  [--silence-timeout SECONDS] [--allow-origin ORIGIN]...
//                  [--max-queued-bytes BYTES] [--max-connections-per-address COUNT]
//                  [--logins-per-minute COUNT] [--ipv6-prefix-length BITS]
//                  [--wrong-passwords-per-minute COUNT] [--max-room-size COUNT]
//                  [--max-members-per-address COUNT] [--max-connections COUNT]
//                  [--max-name-length CHARACTERS] [--password-file FILE] [--ice-server URL]...
//                  [--turn-secret-file FILE] [--turn-credential-lifetime SECONDS]
//                  [--state-directory DIR]
//                  [--admin-socket PATH]
//   talvoro-server --generate-certificate DIR
//   talvoro-server --generate-password
//   talvoro-server admin PATH COMMAND...
#include <sys/resource.h>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/termination_signals.h"
#include "server/admin_socket.h"
#include "server/certificate.h"
#include "server/host_certificate.h"
#include "server/password_strength.h"
#include "server/private_directory.h"
#include "server/server_log.h"
#include "server/signaling_server.h"
#include "server/tls_settings.h"

using namespace talvoro::server;

namespace {

// Descriptors the server keeps for itself beside its sockets: its listener, files it reads,
// the event loop's own.
constexpr rlim_t kReservedDescriptors = 64;

// Every connection holds a descriptor; the usual soft limit of 1024 would turn real users
// away once that many sockets are open, idle ones included. Returns the limit, after.
rlim_t raiseDescriptorLimit() {
    // Gives back 1024, the usual soft limit, when the real one cannot be read, so that the caller
    // still has a number to work out its cap from.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        // A process may raise its own soft limit as far as the hard one without privileges.
        // Neither call's result is checked: the second getrlimit() reads what is in force now,
        // which is the old soft limit if the raise was refused, so the number returned does not
        // promise more than the kernel gives.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Where the room's record goes unless told: systemd's StateDirectory=, else the user's
// XDG state directory.
QString defaultStateDirectory() {
    // systemd separates several state directories with colons and the first is taken:
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". An unset variable reads as an empty string and
    // falls through to the next choice.
    const QString systemd = qEnvironmentVariable("STATE_DIRECTORY").section(':', 0, 0);
    if (!systemd.isEmpty()) {
        return systemd;
    }
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (!xdg.isEmpty()) {
        return xdg + "/talvoro-server";
    }
    const QString home = qEnvironmentVariable("HOME");
    // Empty when there is no home either. Callers must take that as "no directory": roomRecord()
    // then keeps no record, and main() cannot make a certificate.
    return home.isEmpty() ? QString() : home + "/.local/state/talvoro-server";
}

// One record per address and port the server listens on: servers side by side keep theirs.
RoomRecord roomRecord(const QString& directory, const QHostAddress& address, quint16 port) {
    QString error;
    // An empty directory is tested first, so makePrivateDirectory() is not called with one;
    // `error` is then still empty, which is why the log line below has a text of its own for that
    // case.
    if (directory.isEmpty() || !makePrivateDirectory(directory, error)) {
        serverLog("no state directory to keep the room in (" +
                  (directory.isEmpty() ? QString("none given") : error) +
                  "); a restart will give everybody a new id");
        // Not fatal: the server runs on with a default-made record.
        return {};
    }
    return RoomRecord(
        QDir(directory).filePath(QString("room-%1-%2.json").arg(address.toString()).arg(port)));
}

// Ends the process with status 2. Being [[noreturn]], it lets callers use an optional right after
// `if (!x) fail(...)`. std::exit() does not unwind the stack, so the destructors of main()'s
// locals do not run on this path.
[[noreturn]] void fail(const QString& reason) {
    std::fprintf(stderr, "talvoro-server: %s\n", reason.toUtf8().constData());
    std::exit(2);
}

// Fractions are taken, with a decimal point whatever the locale: "2.5" gives 2500 ms. What lies
// below a millisecond is cut off, so "0.0004" gives 0 ms. Zero passes here; a caller that cannot
// work with it has to test the result, not the text. An option's default value goes through the
// same parse.
std::chrono::milliseconds secondsOption(const QCommandLineParser& parser, const QString& name) {
    bool ok = false;
    const double seconds = parser.value(name).toDouble(&ok);
    if (!ok || seconds < 0) {
        fail("--" + name + " takes a number of seconds");
    }
    return std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
}

// toInt() also fails on what an int cannot hold, so 3000000000 is refused just as "abc" and "0"
// are. Limits read through here therefore end at 2147483647, even where the field they go to is
// wider.
int countOption(const QCommandLineParser& parser, const QString& name) {
    bool ok = false;
    const int count = parser.value(name).toInt(&ok);
    if (!ok || count < 1) {
        fail("--" + name + " takes a whole number above 0");
    }
    return count;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Told apart before the option parser exists, because the words after "admin" are a command
    // for the running server and not options of this one. No settings are read and nothing is
    // listened on in this branch.
    if (argc >= 2 && std::string_view(argv[1]) == "admin") {
        QCoreApplication app(argc, argv);
        // Drops the program's name and "admin": "talvoro-server admin /run/t.sock kick anna"
        // leaves "/run/t.sock", "kick", "anna". The path and at least one word of command must be
        // there, hence the 2 below.
        const QStringList arguments = QCoreApplication::arguments().mid(2);
        if (arguments.size() < 2) {
            fail(
                "admin takes the admin socket's path and a command: admin PATH list | kick "
                "TARGET | ban TARGET [for DURATION] | unban ADDRESS | bans");
        }
        // The client's result becomes the exit status, so scripts can test it.
        return runAdminCommand(arguments[0], arguments.mid(1));
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("talvoro-server");
    QCoreApplication::setApplicationVersion(TALVORO_VERSION);

    // Filled with the limits' built-in values, which the options below show in their help and take
    // as defaults; changing a value in Limits changes both.
    const Limits defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription("Signaling server for Talvoro voice calls.");
    parser.addHelpOption();
    parser.addVersionOption();
    // The last text of an entry, where there are four, is its default, so value() can be parsed
    // without asking isSet(). Options without one have to be tested with isSet() first.
    // --max-connections is among these because its default depends on the descriptor limit, which
    // is worked out only later.
    parser.addOptions({
        {"listen",
         "Address and port to listen on (port 0 picks a free one). Beyond 127.0.0.1 and ::1, "
         "without --cert, the server serves wss to clients on other machines with a "
         "self-signed certificate it makes in the state directory on its first start, and "
         "ws to this machine's.",
         "HOST:PORT", "127.0.0.1:8080"},
        {"cert", "TLS certificate chain (PEM); serves wss to every client.", "FILE"},
        {"no-tls",
         "Serves plain ws to every client, those on other machines too: for a server behind a "
         "proxy that serves TLS, or on a network of its own."},
        {"key", "TLS private key (PEM).", "FILE"},
        {"grace", "Seconds a lost connection keeps its id before the others are told.", "SECONDS",
         "10"},
        {"handshake-timeout",
         "Seconds a connection has for its handshake (TLS included) from the moment it is "
         "accepted.",
         "SECONDS", "5"},
        {"login-timeout", "Seconds a connection has for its login after its handshake.", "SECONDS",
         "10"},
        {"silence-timeout",
         "Seconds a connection may neither send nor answer pings before it is taken for lost.",
         "SECONDS", "90"},
        {"allow-origin",
         "Lets web pages from ORIGIN (such as https://talk.example.org) connect; "
         "repeatable. Handshakes with any other Origin header are refused.",
         "ORIGIN"},
        {"max-queued-bytes",
         "Bytes that may wait to be sent to one connection, answers to its pings included. "
         "Relays from one member fill at most half of it; a connection over it is not read "
         "from until it has read half of it, and is cut off if it stays over.",
         "BYTES", QString::number(defaults.maxQueuedBytes)},
        {"max-connections-per-address",
         "Connections open at once from one remote address (an IPv6 prefix, see "
         "--ipv6-prefix-length), counted from their acceptance on.",
         "COUNT", QString::number(defaults.maxConnectionsPerAddress)},
        {"logins-per-minute", "Logins per minute from one remote address (bursts up to as many).",
         "COUNT", QString::number(defaults.loginsPerAddressPerMinute)},
        {"ipv6-prefix-length",
         "The per-address limits count IPv6 addresses by prefixes of this many bits (a home "
         "line holds a whole /64).",
         "BITS", QString::number(defaults.ipv6PrefixLength)},
        {"wrong-passwords-per-minute",
         "Wrong room passwords per minute from all addresses together (each address gets " +
             QString::number(defaults.wrongPasswordsPerMinute) +
             "); beyond them each wrong one uses up its address's budget. The right password "
             "is let in whatever others guess.",
         "COUNT", QString::number(defaults.serverWrongPasswordsPerMinute)},
        {"max-connections",
         "Sockets open at once, from their acceptance on (default: the file descriptors the "
         "server may have, less 64). At the cap, the oldest socket that has not logged in is "
         "closed for each new one; members never are.",
         "COUNT"},
        {"max-room-size", "Users in the room at once, those in their grace period included.",
         "COUNT", QString::number(defaults.maxRoomSize)},
        {"max-members-per-address",
         "Users in the room at once from one remote address (an IPv6 prefix, see "
         "--ipv6-prefix-length), those in their grace period included. Behind a reverse "
         "proxy every user comes from its address: raise it to --max-room-size.",
         "COUNT", QString::number(defaults.maxMembersPerAddress)},
        {"max-name-length",
         "Characters of a user name, once normalised; a login with a longer one is refused.",
         "CHARACTERS", QString::number(defaults.maxNameCharacters)},
        {"password-file",
         "Keeps the room to those who know a password: the first line of FILE. "
         "Every login must carry it. FILE must not be readable by all.",
         "FILE"},
        {"ice-server",
         "Tells clients to use this STUN or TURN server (stun:HOST:PORT, "
         "turn:HOST:PORT?transport=tcp, ...) instead of their own; repeatable.",
         "URL"},
        {"turn-secret-file",
         "Gives clients credentials for the TURN servers, made with the secret on the first "
         "line of FILE (coturn's static-auth-secret). FILE must not be readable by all.",
         "FILE"},
        // An hour: whoever learnt them, a member who left included, can relay no longer.
        // Members who stay are sent fresh ones well before.
        {"turn-credential-lifetime",
         "Seconds the TURN credentials of a login stay valid; members who stay get fresh ones "
         "after five sixths of it.",
         "SECONDS", "3600"},
        {"state-directory",
         "Keeps who is in the room in DIR, so that after a restart those who were in it get "
         "their ids back for --grace seconds, and those who had left do not; and the "
         "certificate made for other machines' clients (see --listen). Default: "
         "$STATE_DIRECTORY, else $XDG_STATE_HOME/talvoro-server, else "
         "~/.local/state/talvoro-server.",
         "DIR"},
        {"admin-socket",
         "Takes the operator's commands (kick, ban) at a Unix socket at PATH that only this "
         "user may open: talvoro-server admin PATH list | kick TARGET | ban TARGET [for "
         "DURATION] | unban ADDRESS | bans. TARGET is an id, an address or a name.",
         "PATH"},
        {"generate-password",
         "Prints a new strong room password (120 random bits) and exits; for --password-file: "
         "(umask 077; talvoro-server --generate-password > FILE)."},
        {"generate-certificate",
         "Writes a private key (DIR/key.pem) and a self-signed certificate (DIR/cert.pem) for "
         "--key and --cert, prints the certificate's fingerprint, and exits. DIR and its "
         "parents are made (mode 700) where missing; existing files are left alone.",
         "DIR"},
    });
    // Does not return on --help, --version, an unknown option or a missing value: the parser
    // prints its text and exits itself.
    parser.process(app);

    // The two generating modes come before any check of the server's settings, so they work
    // whatever else is on the command line. This one prints the password alone, so that its output
    // can go straight into the password file.
    if (parser.isSet("generate-password")) {
        std::printf("%s\n", generatePassword().toUtf8().constData());
        return 0;
    }
    if (parser.isSet("generate-certificate")) {
        const QString directory = parser.value("generate-certificate");
        QString error;
        // A failure, with its reason in `error`, ends here, so the success text below is not
        // printed for files that could not be written.
        if (!generateCertificate(directory, error)) {
            fail("--generate-certificate: " + error);
        }
        const QString cert = QDir(directory).filePath("cert.pem");
        // The certificate is read back from the disk, so the fingerprint belongs to the file the
        // server will load. value(0) gives a null certificate when the file yields none, where
        // indexing an empty list would be out of range.
        std::printf(
            "wrote %s and %s\nCertificate fingerprint (SHA-256): %s\n",
            QDir(directory).filePath("key.pem").toUtf8().constData(), cert.toUtf8().constData(),
            certificateFingerprint(QSslCertificate::fromPath(cert).value(0)).toUtf8().constData());
        return 0;
    }

    const QString listen = parser.value("listen");
    // The last colon splits host and port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080". The brackets come off below because QHostAddress does not take
    // them.
    const qsizetype colon = listen.lastIndexOf(':');
    bool portOk = false;
    // Without a colon portOk stays false and the check below refuses the whole. The port is kept
    // as a uint until it has been compared with 65535: cast to quint16 at once, 70000 would
    // quietly become 4464.
    const uint port = colon < 0 ? 0 : listen.mid(colon + 1).toUInt(&portOk);
    QString host = colon < 0 ? QString() : listen.left(colon);
    if (host.startsWith('[') && host.endsWith(']')) {
        host = host.mid(1, host.size() - 2);
    }
    // "localhost" is the one name understood, and means 127.0.0.1. QHostAddress resolves no names,
    // so any other host name becomes a null address and is refused.
    const QHostAddress address =
        host == "localhost" ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    if (!portOk || port > 65535 || address.isNull()) {
        fail("--listen takes HOST:PORT with a numeric host, not \"" + listen + "\"");
    }

    // Collected here from the options and handed to the server when it is made. Every check ends
    // in fail(), so the code after it can rely on the value.
    ServerSettings settings;
    settings.grace = secondsOption(parser, "grace");
    settings.handshakeTimeout = secondsOption(parser, "handshake-timeout");
    settings.loginTimeout = secondsOption(parser, "login-timeout");
    settings.silenceTimeout = secondsOption(parser, "silence-timeout");
    // Tested after the conversion to milliseconds, so that a fraction too small to count is caught
    // as well as a plain 0. --grace and --login-timeout are let through with 0.
    if (settings.silenceTimeout.count() == 0) {
        fail("--silence-timeout takes more than 0 seconds");
    }
    settings.allowedOrigins = parser.values("allow-origin");
    settings.limits.maxQueuedBytes = countOption(parser, "max-queued-bytes");
    settings.limits.maxConnectionsPerAddress = countOption(parser, "max-connections-per-address");
    settings.limits.loginsPerAddressPerMinute = countOption(parser, "logins-per-minute");
    settings.limits.ipv6PrefixLength = countOption(parser, "ipv6-prefix-length");
    // An IPv6 address has 128 bits; countOption() has already refused 0 and less.
    if (settings.limits.ipv6PrefixLength > 128) {
        fail("--ipv6-prefix-length takes 1 to 128 bits");
    }
    // The option sets the budget of all addresses together. The budget of each single address,
    // wrongPasswordsPerMinute, is not set from the command line and keeps its default.
    settings.limits.serverWrongPasswordsPerMinute =
        countOption(parser, "wrong-passwords-per-minute");
    settings.limits.maxRoomSize = countOption(parser, "max-room-size");
    settings.limits.maxMembersPerAddress = countOption(parser, "max-members-per-address");
    settings.limits.maxNameCharacters = countOption(parser, "max-name-length");
    // An error stops the start, a warning is only logged. Without the option the password is left
    // as ServerSettings has it.
    if (parser.isSet("password-file")) {
        QString error;
        QString warning;
        settings.password = RoomPassword::fromFile(parser.value("password-file"), error, warning);
        if (!settings.password) {
            fail("--password-file: " + error);
        }
        if (!warning.isEmpty()) {
            serverLog("warning: " + warning);
        }
    }
    // Stays empty without --turn-secret-file. It is moved into IceServers::make() below and must
    // not be read after that.
    std::optional<QByteArray> turnSecret;
    if (parser.isSet("turn-secret-file")) {
        QString error;
        turnSecret = IceServers::readSecret(parser.value("turn-secret-file"), error);
        if (!turnSecret) {
            fail("--turn-secret-file: " + error);
        }
    }
    // Cut to whole seconds, and then tested: 1.9 becomes 1, while 0.5 becomes 0 and is refused.
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(
        secondsOption(parser, "turn-credential-lifetime"));
    if (lifetime.count() == 0) {
        fail("--turn-credential-lifetime takes at least 1 second");
    }
    QString iceError;
    // Called even when no --ice-server was given, with an empty list. None comes back only for a
    // failure, with the reason in iceError; having no servers to tell clients about is seen later
    // with empty().
    std::optional<IceServers> iceServers =
        IceServers::make(parser.values("ice-server"), std::move(turnSecret), lifetime, iceError);
    if (!iceServers) {
        fail(iceError);
    }
    settings.iceServers = std::move(*iceServers);
    // True when exactly one of the two is given. After this, testing --cert alone is enough to
    // know that both are there.
    if (parser.isSet("cert") != parser.isSet("key")) {
        fail("--cert and --key go together");
    }
    if (parser.isSet("cert") && parser.isSet("no-tls")) {
        fail("--no-tls and --cert exclude each other");
    }
    // Worked out before TLS is set up, because a certificate the server makes for itself goes
    // there; the room's record uses the same directory once the port is known.
    const QString stateDirectory =
        parser.isSet("state-directory") ? parser.value("state-directory") : defaultStateDirectory();
    bool certificateMade = false;
    if (parser.isSet("cert")) {
        QString error;
        settings.tls = loadTls(parser.value("cert"), parser.value("key"), error);
        if (!settings.tls) {
            fail(error);
        }
    } else if (!isThisMachine(address) && !parser.isSet("no-tls")) {
        // Others reach it only over TLS, so a host given no certificate gets one of its own;
        // clients on this machine keep plain ws://, as they use it for localhost.
        QString error;
        // With no directory to keep it in, no certificate is made and the start fails below; the
        // server does not fall back to plain ws. `error` is empty in that case, so the message
        // names the option instead.
        settings.tls = stateDirectory.isEmpty()
                           ? std::nullopt
                           : hostCertificate(stateDirectory, certificateMade, error);
        if (!settings.tls) {
            fail("--listen " + listen +
                 ": clients on other machines connect only over TLS, and no certificate could "
                 "be made for them (" +
                 (stateDirectory.isEmpty() ? QString("no --state-directory") : error) +
                 "); give --cert and --key, or --no-tls behind a proxy that serves TLS");
        }
        // Set in this branch alone: with --cert, clients on this machine have to use wss too. The
        // log lines below also read it.
        settings.plainFromThisMachine = true;
    }
    // A connection given no time at all could not finish its handshake, so the server would accept
    // nobody.
    if (settings.handshakeTimeout.count() == 0) {
        fail("--handshake-timeout takes more than 0 seconds");
    }

    // Has to happen before the server is made, since maxConnections is part of the settings it is
    // given.
    const rlim_t descriptors = raiseDescriptorLimit();
    // rlim_t is unsigned, so the reserve is taken off only where it fits: 50 - 64 would wrap round
    // to a huge number. A limit of 1024 gives 960; 70 gives 6, and 50 gives 0, both lifted to the
    // floor of 16.
    const auto descriptorCap = static_cast<std::size_t>(std::max<rlim_t>(
        16, descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0));
    settings.maxConnections = parser.isSet("max-connections")
                                  ? static_cast<std::size_t>(countOption(parser, "max-connections"))
                                  : descriptorCap;
    // Too high a wish is lowered with a warning instead of refused: 5000 with 1024 descriptors
    // becomes 960. Left as it was, accepting would run out of descriptors before the cap could
    // make room for new sockets.
    if (settings.maxConnections > descriptorCap) {
        serverLog(QString("warning: --max-connections %1 is over what %2 file descriptors hold; "
                          "%3 it is")
                      .arg(settings.maxConnections)
                      .arg(descriptors)
                      .arg(descriptorCap));
        settings.maxConnections = descriptorCap;
    }
    // The settings have to be complete here. The server is declared before the moderation and the
    // admin socket, so it is destroyed after them.
    SignalingServer server(settings);
    // The cast loses nothing, as the port was checked against 65535. Port 0 lets the system
    // choose; from here on server.port() is the one to use.
    if (!server.listen(address, static_cast<quint16>(port))) {
        fail("cannot listen on " + listen + ": " + server.errorString());
    }
    // Keeps a reference to the server's room, so it must not outlive the server. It gets the
    // prefix length of the limits because it compares the address keys it builds with those of the
    // room's members; with another length, commands on IPv6 addresses would miss them.
    Moderation moderation(server.room(), settings.limits.ipv6PrefixLength);
    std::optional<AdminSocket> admin;
    if (parser.isSet("admin-socket")) {
        QString error;
        // Held in an optional outside this block so that the socket stays open until main() ends,
        // and built in place on the moderation object, which outlives it.
        admin.emplace(moderation);
        if (!admin->listen(parser.value("admin-socket"), error)) {
            fail("--admin-socket: " + error);
        }
    }
    // Shows the bound port, which differs from the one asked for when that was 0.
    // plainFromThisMachine is tested before tls because both are set in that case.
    serverLog(QString("listening on %1:%2 (%3)")
                  .arg(address.toString())
                  .arg(server.port())
                  .arg(settings.plainFromThisMachine ? "wss, and ws from this machine"
                       : settings.tls                ? "wss"
                                                     : "ws"));
    // Before any event is handled, so that nobody logs in meanwhile; after the line that
    // scripts read the port from.
    server.keepRoomRecord(roomRecord(stateDirectory, address, server.port()));
    if (settings.plainFromThisMachine) {
        serverLog(QString("%1 a self-signed certificate in %2 for clients on other machines; "
                          "this machine's connect with ws:// at localhost:%3")
                      .arg(certificateMade ? "made" : "serving", stateDirectory)
                      .arg(server.port()));
        // May be empty, and then there is no address to pass on and no line about it.
        const QStringList others = addressesForOthers(address, server.port());
        if (!others.isEmpty()) {
            serverLog("others join at " + others.join(", ") +
                      ", and trust the fingerprint below when asked");
        }
    }
    // Logged for a given certificate as well as for one the server made.
    if (settings.tls) {
        // What a host tells the users, who see it when they first connect.
        serverLog("Certificate fingerprint (SHA-256): " +
                  certificateFingerprint(settings.tls->localCertificate()));
    }
    if (!settings.iceServers.empty()) {
        serverLog(QString("telling clients of %1 STUN and %2 TURN URLs")
                      .arg(settings.iceServers.stunCount())
                      .arg(settings.iceServers.turnCount()));
    }
    // Only ends the event loop. exec() then returns and main() leaves normally, so the admin
    // socket, the moderation and the server are destroyed in that order, which a direct exit()
    // would skip. `app` is captured by reference and lives longer than the loop.
    talvoro::onTerminationSignals(&app, [&app] {
        serverLog("shutting down");
        app.quit();
    });
    return QCoreApplication::exec();
}
