/*
 * Loads a certificate from a PEM file or generates one, and formats a certificate's SHA-256
 * fingerprint. An existing file goes through parse() first, and its permissions are tightened only
 * once its content has proved usable. A file that cannot be opened or parsed is moved aside before
 * a new certificate is generated, so the path is free by the time save() writes to it. Failure to
 * store is only logged, while failure to generate comes back as null for the caller to check.
 */
#include "platform/rtc/libwebrtc/dtls_identity.h"

#include <rtc_base/rtc_certificate_generator.h>
#include <rtc_base/ssl_fingerprint.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/debug_print.h"

namespace talvoro::rtc::lw {

namespace {

constexpr char kCertificateStart[] = "-----BEGIN CERTIFICATE-----";
// The most the generator allows; peers check the fingerprint, not the dates.
constexpr std::uint64_t kLifetimeMs = 365ULL * 24 * 60 * 60 * 1000;

::rtc::scoped_refptr<::rtc::RTCCertificate> generate() {
    return ::rtc::RTCCertificateGenerator::GenerateCertificate(
        ::rtc::KeyParams::ECDSA(::rtc::EC_NIST_P256), kLifetimeMs);
}

// The private key's PEM, then the certificate's.
::rtc::scoped_refptr<::rtc::RTCCertificate> parse(const std::string& text) {
    const std::size_t split = text.find(kCertificateStart);
    // Position 0 means a certificate with no key before it, refused like a text without any
    // certificate.
    if (split == std::string::npos || split == 0) {
        return nullptr;
    }
    return ::rtc::RTCCertificate::FromPEM(
        ::rtc::RTCCertificatePEM(text.substr(0, split), text.substr(split)));
}

bool save(const QString& path, const ::rtc::RTCCertificate& certificate) {
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) {
        return false;
    }
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const ::rtc::RTCCertificatePEM pem = certificate.ToPEM();
    QSaveFile file(path);
    // Owner-only before the key is written, not after.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
        return false;
    }
    const std::string text = pem.private_key() + pem.certificate();
    // The result is not needed here: QSaveFile remembers a failed write, and commit() then returns
    // false and leaves the path as it was.
    file.write(text.data(), static_cast<qint64>(text.size()));
    return file.commit();
}

// A key others could read (copied in by hand, say) is this person's no more than theirs:
// it is made the owner's alone again, and said so.
void keepPrivate(const QString& path) {
    constexpr QFileDevice::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup |
                                                 QFile::ExeGroup | QFile::ReadOther |
                                                 QFile::WriteOther | QFile::ExeOther;
    // Mode 0644 leaves the group and other read bits after the mask and is tightened; 0600 leaves
    // 0 and passes silently.
    if ((QFileInfo(path).permissions() & kOthers) != 0) {
        debugPrint("Identity: " + path + " was readable by others; now by its owner only");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
}

void setAside(const QString& path) {
    const QString aside =
        path + ".unreadable-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddThhmmss");
    if (QFile::rename(path, aside)) {
        debugPrint("Identity: " + path + " is no identity; kept as " + aside +
                   ", making a new one");
    } else {
        debugPrint("Identity: " + path +
                   " is no identity and cannot be moved aside; this run uses one of its own");
    }
}

}  // namespace

::rtc::scoped_refptr<::rtc::RTCCertificate> loadOrCreateIdentity(const std::string& path) {
    if (path.empty()) {
        return generate();
    }
    const QString file = QString::fromStdString(path);
    if (QFileInfo::exists(file)) {
        QFile input(file);
        if (input.open(QIODevice::ReadOnly)) {
            if (auto loaded = parse(input.readAll().toStdString())) {
                keepPrivate(file);
                return loaded;
            }
        }
        setAside(file);
        // Still there means the rename failed; returning here keeps save() from replacing a file
        // that may hold a key.
        if (QFileInfo::exists(file)) {
            return generate();
        }
    }
    auto made = generate();
    // A certificate that could not be saved is still returned; a null one skips save(), which
    // needs an object to refer to.
    if (made && !save(file, *made)) {
        debugPrint("Identity: cannot write " + file + "; this run uses one of its own");
    }
    return made;
}

std::string fingerprintOf(const ::rtc::SSLCertificate& certificate) {
    const auto fingerprint = ::rtc::SSLFingerprint::Create("sha-256", certificate);
    // The fingerprint is null when the digest cannot be computed, which the caller sees as an
    // empty string.
    return fingerprint ? "sha-256 " + fingerprint->GetRfc4572Fingerprint() : std::string();
}

}  // namespace talvoro::rtc::lw
