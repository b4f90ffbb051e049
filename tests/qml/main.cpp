// Qt Quick Test runner for the window's components, on a fake engine.
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest>

#include "fake_engine.h"
#include "main/app_call_manager.h"

Q_IMPORT_QML_PLUGIN(TalvoroPlugin)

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
