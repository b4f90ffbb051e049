/*
 * Holds one trusted fingerprint per address in memory, copies it to the settings when there are
 * any, and keeps at most one question for the user. An answer first takes the question out, then
 * rereads the settings and compares, and only then changes a pin, because another window may have
 * written in the meantime. Signals come last, when the new state is complete.
 */
#include "managers/call_manager/trusted_certificates.h"

namespace talvoro {

namespace {
const QString kGroup = QStringLiteral("trustedCertificates");
}

TrustedCertificates::TrustedCertificates(QObject* parent) : QObject(parent) {}

std::optional<QString> TrustedCertificates::pinFor(const QString& address) const {
    const auto it = m_pins.find(address);
    return it == m_pins.end() ? std::nullopt : std::optional(it->second);
}

TrustDecision TrustedCertificates::decide(const QString& address,
                                          const QString& fingerprint) const {
    return decideTrust(pinFor(address), fingerprint);
}

// Only the normalized form is stored. An unusable fingerprint or an empty address changes nothing.
bool TrustedCertificates::pin(const QString& address, const QString& fingerprint) {
    const std::optional<QString> normalized = normalizedFingerprint(fingerprint);
    if (!normalized || address.isEmpty()) {
        return false;
    }
    m_pins[address] = *normalized;
    if (m_settings) {
        m_settings->setValue(kGroup + '/' + address, *normalized);
        m_settings->sync();
    }
    return true;
}

// With settings given, pins held so far only in memory are replaced by those the settings hold.
void TrustedCertificates::keepIn(std::unique_ptr<QSettings> settings) {
    m_settings = std::move(settings);
    refresh();
}

void TrustedCertificates::refresh() {
    if (!m_settings) {
        return;
    }
    m_settings->sync();
    // Cleared first, so that a pin removed by another window disappears here too. Stored values
    // that are no fingerprint are skipped.
    m_pins.clear();
    m_settings->beginGroup(kGroup);
    for (const QString& address : m_settings->childKeys()) {
        if (const auto fingerprint = normalizedFingerprint(m_settings->value(address).toString())) {
            m_pins[address] = *fingerprint;
        }
    }
    m_settings->endGroup();
}

// A new question replaces one still unanswered.
void TrustedCertificates::ask(const UntrustedCertificate& certificate) {
    m_pending = certificate;
    emit changed();
}

void TrustedCertificates::trust() {
    if (!m_pending || m_pending->changed()) {
        return;  // a changed certificate is never taken in its place
    }
    const UntrustedCertificate certificate = *std::exchange(m_pending, std::nullopt);
    refresh();
    // Trusted for the address since the question came (another window): that one holds.
    const bool stillFirst = !pinFor(certificate.address).has_value();
    if (stillFirst) {
        pin(certificate.address, certificate.fingerprint);
    }
    emit changed();
    // If another window pinned the address first, the question closes with `changed` alone.
    if (stillFirst) {
        emit trusted();
    }
}

void TrustedCertificates::dismiss() {
    if (m_pending) {
        m_pending.reset();
        emit changed();
    }
}

void TrustedCertificates::forget() {
    if (!m_pending || !m_pending->changed()) {
        return;
    }
    const UntrustedCertificate certificate = *std::exchange(m_pending, std::nullopt);
    // Must come before the comparison. If the warning was about pin A and another window has since
    // stored B, this loads B, which differs from A and is kept.
    refresh();
    // Only the pin the warning was about: one trusted since (another window) stays.
    if (pinFor(certificate.address) == certificate.pinned) {
        m_pins.erase(certificate.address);
        if (m_settings) {
            m_settings->remove(kGroup + '/' + certificate.address);
            m_settings->sync();
        }
    }
    emit changed();
}

}  // namespace talvoro
