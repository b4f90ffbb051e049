#include "artifacts.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace talvoro::testing {

QString artifactPath(const QString& name) {
    const QDir dir(TALVORO_ARTIFACTS_DIR);
    dir.mkpath(".");
    return dir.filePath(QString("%1-%2").arg(QTest::currentTestFunction(), name));
}

void saveArtifact(const QString& name, const QByteArray& content) {
    QFile file(artifactPath(name));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(content);
    }
}

}  // namespace talvoro::testing
