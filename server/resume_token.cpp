#include "server/resume_token.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include "server/constant_time.h"

namespace talvoro::server {

namespace {

// Versioned, so that a later derivation cannot be mistaken for this one.
constexpr char kIdPrefix[] = "talvoro-resume-v1:";
constexpr int kIdBytes = 16;

}  // namespace

std::string newResumeToken() {
    quint32 words[kIdBytes / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex().toStdString();
}

std::string idForToken(const std::string& token) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(kIdPrefix));
    hash.addData(QByteArrayView(token.data(), static_cast<qsizetype>(token.size())));
    return hash.result().left(kIdBytes).toHex().toStdString();
}

bool tokenProvesId(const std::string& token, const std::string& id) {
    return equalInConstantTime(idForToken(token), id);  // the length of an id is public
}

}  // namespace talvoro::server
