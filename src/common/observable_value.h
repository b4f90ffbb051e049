// A value with listeners that notifies only when an assigned value differs. The live
// indicators (audio level, ping) reach each tile through one of these, never through a
// rebuild of the room.
#pragma once

#include <QObject>
#include <QVariant>

namespace talvoro {

class ObservableValue : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
public:
    explicit ObservableValue(QVariant initial = {}, QObject* parent = nullptr)
        : QObject(parent), m_value(std::move(initial)) {}

    [[nodiscard]] const QVariant& value() const { return m_value; }

    void setValue(const QVariant& value) {
        if (m_released || value == m_value) {
            return;
        }
        m_value = value;
        emit valueChanged();
    }

    // Ends notification: listeners are dropped and later assignments change nothing.
    void release() {
        m_released = true;
        disconnect(this, nullptr, nullptr, nullptr);
    }

signals:
    void valueChanged();

private:
    QVariant m_value;
    bool m_released = false;
};

}  // namespace talvoro
