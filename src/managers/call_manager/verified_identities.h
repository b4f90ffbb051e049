// The identities the person verified, by name: the certificate fingerprint each name showed
// when its code was compared aloud. Kept on this machine only (never sent anywhere), in a
// JSON file of this user's alone.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <string>

namespace talvoro {

// What the call knows of a remote user's identity.
enum class IdentityState {
    Unproven,    // no DTLS handshake done yet
    Unreadable,  // its certificate could not be read: there is no code to compare
    Unverified,  // a code to compare, and this name was never verified
    Verified,    // the fingerprint this name had when verified
    Changed,     // another fingerprint than when this name was verified
};

class VerifiedIdentities {
public:
    // Keeps them in `path` (an object of name to fingerprint), taking what it holds; an
    // empty path keeps them for this object's life. Entries that are no name and
    // fingerprint are left out with a log line, the others kept; a file that is no such
    // object at all is renamed aside, never deleted.
    explicit VerifiedIdentities(QString path = {});

    [[nodiscard]] std::optional<std::string> fingerprintOf(const std::string& name) const;
    [[nodiscard]] IdentityState stateOf(const std::string& name,
                                        const std::string& fingerprint) const;
    // `name` is verified with `fingerprint` from now on, replacing what it had.
    void remember(const std::string& name, const std::string& fingerprint);

private:
    void load();
    void save() const;

    QString m_path;
    std::map<std::string, std::string> m_fingerprints;
};

}  // namespace talvoro
