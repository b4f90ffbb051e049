// The server certificates the user trusts although no authority signed them, one per
// address (host:port), and the one question about a certificate that waits for the user.
// A first certificate for an address is a question (trust it or not); a certificate other
// than the trusted one is a refusal that the user is warned of and may only answer by
// forgetting the old one, after which the next join asks again.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "platform/certificate_trust.h"

namespace talvoro {

class TrustedCertificates : public QObject {
    Q_OBJECT
    // A certificate waits for an answer; the others below describe it.
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    // It is not the one trusted for its address: refused, whatever the user answers.
    Q_PROPERTY(bool certificateChanged READ certificateChanged NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    // The one trusted for the address until now; empty for a first certificate.
    Q_PROPERTY(QString trustedFingerprint READ trustedFingerprint NOTIFY changed)
public:
    explicit TrustedCertificates(QObject* parent = nullptr);

    [[nodiscard]] std::optional<QString> pinFor(const QString& address) const;
    [[nodiscard]] TrustDecision decide(const QString& address, const QString& fingerprint) const;
    [[nodiscard]] const std::map<QString, QString>& pins() const { return m_pins; }
    // Trusts `fingerprint` (any form normalizedFingerprint takes) for `address`; false when
    // it is no fingerprint.
    bool pin(const QString& address, const QString& fingerprint);

    // Keeps the trusted certificates in `settings` from now on, in the group
    // "trustedCertificates", one key per address, and takes those it holds. Each change is
    // written key by key, so that two windows do not undo each other's.
    void keepIn(std::unique_ptr<QSettings> settings);
    // Takes what another window may have written since.
    void refresh();

    // A certificate that a connection did not take: it becomes the pending question.
    void ask(const UntrustedCertificate& certificate);
    // Trusts the pending first certificate for its address; `trusted` follows. Does
    // nothing for a changed certificate.
    Q_INVOKABLE void trust();
    // Leaves the pending certificate untrusted.
    Q_INVOKABLE void dismiss();
    // For a changed certificate: forgets the one trusted for the address, so that the next
    // join asks about the new one.
    Q_INVOKABLE void forget();

    [[nodiscard]] bool pending() const { return m_pending.has_value(); }
    [[nodiscard]] bool certificateChanged() const { return m_pending && m_pending->changed(); }
    [[nodiscard]] QString address() const { return m_pending ? m_pending->address : QString(); }
    [[nodiscard]] QString fingerprint() const {
        return m_pending ? m_pending->fingerprint : QString();
    }
    [[nodiscard]] QString trustedFingerprint() const {
        return m_pending ? m_pending->pinned.value_or(QString()) : QString();
    }

signals:
    void changed();
    // The pending certificate is trusted now: the join it stopped may go ahead.
    void trusted();

private:
    std::map<QString, QString> m_pins;  // fingerprint by address
    std::unique_ptr<QSettings> m_settings;
    std::optional<UntrustedCertificate> m_pending;
};

}  // namespace talvoro
