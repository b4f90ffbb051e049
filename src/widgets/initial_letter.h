// The letter a tile shows for a name without a picture: the name's first grapheme, whole
// (an emoji, a flag, a letter with its accents), which JavaScript's strings cannot find.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace talvoro {

class InitialLetter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The first grapheme of `name` in upper case; "?" for an empty name.
    Q_INVOKABLE static QString of(const QString& name);
};

}  // namespace talvoro
