// Talvoro: starts the engine and shows the window. The server and the name are typed into
// the window, and the settings chosen there are kept. Besides --help and --version, only
// --events, for scripts, is taken.
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/termination_signals.h"
#include "main/app_call_manager.h"
#include "main/app_events.h"
#include "main/software_scene.h"
#include "platform/graphics_device.h"
#include "platform/rtc/libwebrtc_engine.h"

Q_IMPORT_QML_PLUGIN(TalvoroPlugin)

namespace {

constexpr const char* kUsage =
    "Usage: talvoro [--help] [--version] [--events]\n"
    "Opens the window of Talvoro, voice calls for small groups. Type your name and the\n"
    "signaling server's address there and press \"Join Room\". Qt's usual options (such\n"
    "as -platform) apply.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Shows this help.\n"
    "  -v, --version  Shows the version.\n"
    "  --events       Tells what happens as JSON lines on standard output, for scripts.\n";

// Answered before the window system starts, so that both work without a display.
bool answeredHelpOrVersion(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return true;
        }
        if (argument == "-v" || argument == "--version") {
            std::printf("talvoro %s\n", TALVORO_VERSION);
            return true;
        }
    }
    return false;
}

bool hasArgument(int argc, char* argv[], std::string_view wanted) {
    return std::find(argv + 1, argv + argc, wanted) != argv + argc;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (answeredHelpOrVersion(argc, argv)) {
        return 0;
    }
    // Without a GPU, Qt Quick's software renderer draws only what changed, and no GL driver
    // (Mesa's brings LLVM) is loaded, to draw or to convert video frames. Qt's own
    // variables still choose when set.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") &&
        !qEnvironmentVariableIsSet("QSG_RHI_BACKEND") && !talvoro::hasRenderingGpu()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("Talvoro");
    QGuiApplication::setOrganizationName(
        "Talvoro");  // the settings: ~/.config/Talvoro/Talvoro.conf
    QGuiApplication::setApplicationVersion(TALVORO_VERSION);
    // The desktop entry's name: docks and task bars match the window to it and its icon.
    QGuiApplication::setDesktopFileName("org.talvoro.Talvoro");
    QGuiApplication::setWindowIcon(QIcon(":/icons/talvoro.svg"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle("Material");
    QFontDatabase::addApplicationFont(
        "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");

    // The desktop's grant to capture the screen, kept so that the next share, in this run
    // or the next, does not ask again where the desktop allows it.
    talvoro::rtc::EngineOptions options;
    options.screenGrants.load = [] {
        return QSettings().value("screenShare/restoreToken").toString().toStdString();
    };
    options.screenGrants.save = [](const std::string& token) {
        QSettings().setValue("screenShare/restoreToken", QString::fromStdString(token));
    };
    // This installation's identity, which peers' verification codes rest on.
    options.identityFile =
        (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/identity.pem")
            .toStdString();
    const auto engine = talvoro::rtc::createLibWebRtcEngine(std::move(options));
    talvoro::setApplicationEngine(engine.get());

    // Asked to stop, the application ends as when its window closes: the window and the
    // call are torn down and the others see it leave.
    talvoro::onTerminationSignals(&app, [] { QGuiApplication::quit(); });

    int code = 0;
    {
        QQmlApplicationEngine qml;
        // The window's module lives in the program's resources, not beside it on disk.
        qml.addImportPath(QStringLiteral("qrc:/"));
        qml.load(QUrl(QStringLiteral("qrc:/Talvoro/main/Main.qml")));
        if (qml.rootObjects().isEmpty()) {
            return 1;
        }
        auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
        talvoro::keepLayeredItemsDrawn(window);
        if (hasArgument(argc, argv, "--events")) {
            auto* calls = window != nullptr ? window->findChild<talvoro::CallManager*>() : nullptr;
            if (calls == nullptr) {
                std::fputs("talvoro: the window has no call to report events of\n", stderr);
                return 1;
            }
            talvoro::reportEvents(*window, *calls);
        }
        code = QGuiApplication::exec();
    }
    return code;
}
