#include "server/certificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "server/private_directory.h"

namespace talvoro::server {

bool generateCertificate(const QString& directory, QString& error) {
    if (!makePrivateDirectory(directory, error)) {
        return false;
    }
    const QDir dir(directory);
    const QString key = dir.filePath("key.pem");
    const QString cert = dir.filePath("cert.pem");
    for (const QString& path : {key, cert}) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            error = path + " exists already; it is left as it is";
            return false;
        }
    }
    // Made beside the targets in a directory only we can enter, then moved in place.
    QTemporaryDir staging(dir.filePath(".talvoro-certificate-XXXXXX"));
    if (!staging.isValid()) {
        error = "cannot write in " + directory + ": " + staging.errorString();
        return false;
    }
    const QString stagedKey = staging.filePath("key.pem");
    const QString stagedCert = staging.filePath("cert.pem");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650", "-subj",
                              "/CN=talvoro-server", "-keyout", stagedKey, "-out", stagedCert});
    if (!openssl.waitForFinished(60'000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        const QString output = QString::fromLocal8Bit(openssl.readAll()).trimmed();
        error = "openssl failed: " + (output.isEmpty() ? openssl.errorString() : output);
        return false;
    }
    // Whatever the umask made of them: the key for the server alone, the certificate for all
    // to read and none to change.
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                          QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (!QFile::setPermissions(stagedKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        !QFile::setPermissions(stagedCert, readable) ||
        QSslCertificate::fromPath(stagedCert).isEmpty()) {
        error = "openssl wrote no usable certificate";
        return false;
    }
    // A rename that finds a file in place fails rather than replace it.
    if (!QFile::rename(stagedKey, key)) {
        error = "cannot write " + key;
        return false;
    }
    if (!QFile::rename(stagedCert, cert)) {
        QFile::remove(key);
        error = "cannot write " + cert;
        return false;
    }
    return true;
}

QString certificateFingerprint(const QSslCertificate& certificate) {
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

}  // namespace talvoro::server
