/*
 * Runs a Wayland desktop for a test by driving a script through its standard streams. The
 * constructor collects the script's output up to a ready line and turns its NAME=value lines into
 * an environment, which the tools run here (swaymsg, qml, wtype, grim) then get. Failures to start
 * leave the object not ready rather than throwing, so isReady() comes before any other use.
 * Closing the script's input ends the session.
 */
#include "wayland_session.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

#include "artifacts.h"

namespace talvoro::testing {

WaylandSession::WaylandSession(Chooser chooser) {
    QProcessEnvironment outside = QProcessEnvironment::systemEnvironment();
    m_session.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_session.start(
        TALVORO_WAYLAND_SESSION_PATH,
        {TALVORO_SCREENCOPY_SHIM_PATH,
         chooser == Chooser::Output ? QStringLiteral("output") : QStringLiteral("cancel")});
    if (!m_session.waitForStarted(5000)) {
        qWarning("the Wayland session's script did not start");
        return;
    }
    // Each step waits up to 20 s; a busy machine may need them all.
    QByteArray& output = m_output;
    (void)QTest::qWaitFor(
        [&] {
            // Output arrives in pieces, so it is gathered across polls: a marker split between two
            // reads is still found.
            output += m_session.readAllStandardOutput();
            // The leading newline keeps "backend-ready" from passing for "ready". A script that
            // has ended stops the wait early.
            return output.contains("\nready\n") || m_session.state() == QProcess::NotRunning;
        },
        120000);
    if (!output.contains("\nready\n")) {
        qWarning("the Wayland session did not come up");
        return;
    }
    m_environment = outside;
    m_environment.remove("DISPLAY");
    for (const QByteArray& line : output.split('\n')) {
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one
        // (-1) or without a name (0) are skipped.
        if (const qsizetype equals = line.indexOf('='); equals > 0) {
            m_environment.insert(QString::fromUtf8(line.left(equals)),
                                 QString::fromUtf8(line.mid(equals + 1)));
        }
    }
    m_runtime = m_environment.value("XDG_RUNTIME_DIR");
    m_ready = !m_runtime.isEmpty();
}

WaylandSession::~WaylandSession() {
    // The window is a client of the compositor, so it is ended while the session still runs.
    if (m_animation.state() != QProcess::NotRunning) {
        m_animation.terminate();
        m_animation.waitForFinished(5000);
    }
    for (const QString& log :
         {"sway.log", "portal-wlr.log", "portal.log", "pipewire.log", "wireplumber.log"}) {
        QFile file(QDir(m_runtime).filePath(log));
        // With an empty m_runtime the name would resolve in the working directory, and an
        // unrelated log could be saved.
        if (!m_runtime.isEmpty() && file.open(QIODevice::ReadOnly)) {
            saveArtifact("wayland-" + log, file.readAll());
        }
    }
    // The session ends when its script's input closes; it then ends every process of it.
    m_session.closeWriteChannel();
    if (!m_session.waitForFinished(60000)) {
        m_session.terminate();
        m_session.waitForFinished(30000);
    }
}

bool WaylandSession::restartBackend(Chooser chooser) {
    // m_output keeps the markers of earlier restarts, so only a higher count means this one is
    // done: after one restart, the second waits for two.
    const qsizetype before = m_output.count("backend-ready\n");
    m_session.write(chooser == Chooser::Output ? "backend output\n" : "backend cancel\n");
    return QTest::qWaitFor(
        [&] {
            m_output += m_session.readAllStandardOutput();
            return m_output.count("backend-ready\n") > before;
        },
        60000);
}

QString WaylandSession::backendLog() const {
    QFile file(QDir(m_runtime).filePath("portal-wlr.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString WaylandSession::windowTree() const {
    QProcess swaymsg;
    swaymsg.setProcessEnvironment(m_environment);
    swaymsg.start("swaymsg", {"-t", "get_tree"});
    swaymsg.waitForFinished(10000);
    return QString::fromUtf8(swaymsg.readAllStandardOutput());
}

bool WaylandSession::showAnimatedWindow() {
    QProcessEnvironment environment = m_environment;
    // Makes Qt connect to this compositor and draw without a GPU.
    environment.insert("QT_QPA_PLATFORM", "wayland");
    environment.insert("QT_QUICK_BACKEND", "software");
    m_animation.setProcessEnvironment(environment);
    m_animation.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_animation.start("/usr/lib/qt6/bin/qml",
                      {QDir(TALVORO_TEST_SUPPORT_DIR).filePath("animated_window.qml")});
    if (!m_animation.waitForStarted(5000)) {
        return false;
    }
    // The comma ends the number, so that process 412 is not found in 4123.
    const QString pid = QString("\"pid\": %1,").arg(m_animation.processId());
    return QTest::qWaitFor([&] { return windowTree().contains(pid); }, 20000);
}

namespace {

bool runWtype(const QProcessEnvironment& environment, const QStringList& arguments) {
    QProcess wtype;
    wtype.setProcessEnvironment(environment);
    // Each run is a new keyboard: the client takes its key map with the first key, which
    // is lost unless the keys come a little after it.
    wtype.start("wtype", QStringList{"-s", "300"} + arguments);
    // An exit code means something only after a normal exit, so a crash is ruled out first.
    return wtype.waitForFinished(30000) && wtype.exitStatus() == QProcess::NormalExit &&
           wtype.exitCode() == 0;
}

}  // namespace

bool WaylandSession::type(const QString& text) const {
    // The two dashes end wtype's options, so text such as "-k" is typed.
    return runWtype(m_environment, {"--", text});
}

bool WaylandSession::press(const QStringList& keys) const {
    QStringList arguments;
    // Tab and space become "-k Tab -k space" in a single run, hence one keyboard and one initial
    // pause.
    for (const QString& key : keys) {
        arguments << "-k" << key;
    }
    return runWtype(m_environment, arguments);
}

QImage WaylandSession::screenshot(const QString& name) const {
    const QString path = artifactPath(name + ".png");
    QProcess grim;
    grim.setProcessEnvironment(m_environment);
    grim.start("grim", {path});
    // A failed capture gives a null image, even if an older picture lies at that path.
    if (!grim.waitForFinished(20000) || grim.exitCode() != 0) {
        return {};
    }
    return QImage(path);
}

}  // namespace talvoro::testing
