#include "artifacts.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace talvoro::testing {

QString artifactPath(const QString& name) {
    const QDir dir(TALVORO_ARTIFACTS_DIR);
    dir.mkpath(".");
    // Each row of a table of cases keeps its own files.
    const QString row = QString::fromUtf8(QTest::currentDataTag()).replace(' ', '_');
    return dir.filePath(
        QString("%1-%2%3").arg(QTest::currentTestFunction(), row.isEmpty() ? "" : row + "-", name));
}

void saveArtifact(const QString& name, const QByteArray& content) {
    QFile file(artifactPath(name));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(content);
    }
}

}  // namespace talvoro::testing
