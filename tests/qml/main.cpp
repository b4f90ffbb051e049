// Qt Quick Test runner for the window's components, on a fake engine.
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest>

#include "fake_engine.h"
#include "main/app_call_manager.h"

Q_IMPORT_QML_PLUGIN(TalvoroPlugin)

#if defined(__SANITIZE_ADDRESS__)
// Qt Quick's software renderer leaves the textures of images it drew to the process's end;
// the leak suppressions know them by their full stacks, which fast unwinding cuts short.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath("qrc:/");
        talvoro::setApplicationEngine(&m_engine);
    }

private:
    talvoro::testing::FakeEngine m_engine;
};

QUICK_TEST_MAIN_WITH_SETUP(components, Setup)
#include "main.moc"
