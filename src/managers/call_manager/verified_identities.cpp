/*
 * Holds a map from name to fingerprint in memory and mirrors it to a JSON file. The constructor
 * reads the file once, and remember() rewrites all of it after each change, so lookups touch
 * memory only. Fingerprints are normalised before they are stored or compared. File failures are
 * logged, not reported to the caller, and the map stays usable.
 */
#include "managers/call_manager/verified_identities.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "common/json.h"
#include "platform/debug_print.h"
#include "services/signaling/verification_code.h"

namespace talvoro {

VerifiedIdentities::VerifiedIdentities(QString path) : m_path(std::move(path)) {
    if (!m_path.isEmpty()) {
        load();
    }
}

std::optional<std::string> VerifiedIdentities::fingerprintOf(const std::string& name) const {
    const auto found = m_fingerprints.find(name);
    if (found == m_fingerprints.end()) {
        return std::nullopt;
    }
    return found->second;
}

IdentityState VerifiedIdentities::stateOf(const std::string& name,
                                          const std::string& fingerprint) const {
    // Tested before the lookup, so that a verified name without a readable certificate counts as
    // Unreadable, not as Changed.
    if (fingerprint.empty()) {
        return IdentityState::Unreadable;
    }
    const std::optional<std::string> verified = fingerprintOf(name);
    if (!verified) {
        return IdentityState::Unverified;
    }
    return *verified == signaling::normalizedFingerprint(fingerprint) ? IdentityState::Verified
                                                                      : IdentityState::Changed;
}

void VerifiedIdentities::remember(const std::string& name, const std::string& fingerprint) {
    m_fingerprints[name] = signaling::normalizedFingerprint(fingerprint);
    save();
}

void VerifiedIdentities::load() {
    QFile file(m_path);
    // A file that does not exist yet is no error: the map stays empty, with no log line.
    if (!file.exists()) {
        return;
    }
    Json stored;
    if (file.open(QIODevice::ReadOnly)) {
        // Without exceptions, bad JSON gives a discarded value, and a file that does not open
        // leaves `stored` null. Neither is an object, so both take the branch below.
        stored = Json::parse(file.readAll().toStdString(), nullptr, /*allow_exceptions=*/false);
    }
    if (!stored.is_object()) {
        file.close();
        const QString aside =
            m_path + ".unreadable-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddThhmmss");
        // Left under its own name, the file would be replaced by the next save().
        const bool moved = QFile::rename(m_path, aside);
        debugPrint("Verified identities: " + m_path + " cannot be read" +
                   (moved ? "; kept as " + aside : QString()) + ", starting with none");
        return;
    }
    for (const auto& [name, fingerprint] : stored.items()) {
        // The type is checked first because get<std::string>() throws on a number or any other
        // type.
        if (fingerprint.is_string() && !fingerprint.get<std::string>().empty()) {
            m_fingerprints[name] = signaling::normalizedFingerprint(fingerprint.get<std::string>());
        } else {
            debugPrint("Verified identities: leaving out the entry of " +
                       QString::fromStdString(name) + ", which names no fingerprint");
        }
    }
}

void VerifiedIdentities::save() const {
    if (m_path.isEmpty()) {
        return;
    }
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory)) {
        debugPrint("Verified identities: cannot make " + directory);
        return;
    }
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Json all = Json::object();
    for (const auto& [name, fingerprint] : m_fingerprints) {
        all[name] = fingerprint;
    }
    const std::string text = all.dump(2) + "\n";
    QSaveFile file(m_path);
    // The order matters: permissions are narrowed before any content is written, and only commit()
    // puts the new file in place of the old. A failure at any step leaves the previous file as it
    // was.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        file.write(text.data(), static_cast<qint64>(text.size())) < 0 || !file.commit()) {
        debugPrint("Verified identities: cannot write " + m_path);
    }
}

}  // namespace talvoro
