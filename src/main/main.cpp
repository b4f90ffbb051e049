// Talvoro: starts the engine and shows the window. No arguments, no configuration.
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>

#include "main/app_call_manager.h"
#include "platform/rtc/libwebrtc_engine.h"

Q_IMPORT_QML_PLUGIN(TalvoroPlugin)

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("Talvoro");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle("Material");
    QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");

    const auto engine = talvoro::rtc::createLibWebRtcEngine({});
    talvoro::setApplicationEngine(engine.get());

    int code = 0;
    {
        QQmlApplicationEngine qml;
        qml.load(QUrl(QStringLiteral("qrc:/Talvoro/main/Main.qml")));
        if (qml.rootObjects().isEmpty()) {
            return 1;
        }
        code = QGuiApplication::exec();
    }
    return code;
}
