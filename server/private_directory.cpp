#include "server/private_directory.h"

#include <sys/stat.h>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace talvoro::server {

namespace {

bool isDirectory(const QByteArray& path) {
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool makePrivateDirectory(const QString& path, QString& error) {
    if (path.isEmpty()) {
        error = "no directory given";
        return false;
    }
    // From the top down, so that each directory made is in one that is there, and as the
    // kernel reads the path (".." after a link is the link target's parent). A directory
    // that appears meanwhile (EEXIST) is taken like one that was there.
    for (qsizetype end = path.indexOf('/', 1);; end = path.indexOf('/', end + 1)) {
        const QString prefix = end < 0 ? path : path.left(end);
        const QByteArray native = QFile::encodeName(prefix);
        if (::mkdir(native.constData(), 0700) == 0) {
            // The umask may have taken the owner's bits too.
            if (::chmod(native.constData(), 0700) != 0) {
                error = QString("cannot make %1 private: %2").arg(prefix, std::strerror(errno));
                return false;
            }
        } else if (errno == EEXIST) {
            if (!isDirectory(native)) {
                error = prefix + " exists and is not a directory";
                return false;
            }
        } else {
            error = QString("cannot make %1: %2").arg(prefix, std::strerror(errno));
            return false;
        }
        if (end < 0) {
            return true;
        }
    }
}

}  // namespace talvoro::server
