// Files a test leaves under the build tree's artifacts folder (logs, screenshots), named
// after the running test function so that a failure can be looked at afterwards.
#pragma once

#include <QByteArray>
#include <QString>

namespace talvoro::testing {

// The path for `name` of the current test function; the folder is created.
QString artifactPath(const QString& name);
void saveArtifact(const QString& name, const QByteArray& content);

}  // namespace talvoro::testing
