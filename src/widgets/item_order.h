// Puts items in an order among their siblings: Tab and a screen reader go through items in
// that order, which QML cannot change (QQuickItem::stackAfter is not invokable there).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQuickItem>

namespace talvoro {

class ItemOrder : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // Moves `item` right after `previous`, when both have the same parent.
    Q_INVOKABLE static void placeAfter(QQuickItem* item, QQuickItem* previous);
};

}  // namespace talvoro
