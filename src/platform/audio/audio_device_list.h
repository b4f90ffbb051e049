// The sound server's microphones and outputs as they come and go, and a level meter on
// one microphone. Implemented over PulseAudio for the product and by a fake in tests.
//
// Threading: every method is called on the UI thread, and `changed` is emitted there.
#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <vector>

namespace talvoro::audio {

struct AudioDevice {
    std::string id;    // the sound server's name of the device
    std::string name;  // what people recognise it by ("USB Headset")
    // The connector in use ("Headphones", "Line Out"); empty where the device has none. It
    // tells apart two devices of the same name.
    std::string port;

    bool operator==(const AudioDevice&) const = default;
};

struct AudioDeviceSet {
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;

    bool operator==(const AudioDeviceSet&) const = default;
};

class AudioDeviceList : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The devices as last reported; empty until the sound server first answers.
    [[nodiscard]] virtual AudioDeviceSet devices() const = 0;
    // Meters `input` (an id; empty for the default microphone) from now on; none stops.
    virtual void meter(std::optional<std::string> input) = 0;
    // The metered input's latest peak, 0.0 to 1.0 (linear); 0 while nothing is metered.
    [[nodiscard]] virtual double peak() const = 0;
    // Whether the sound server answers; without one nothing is heard or captured. Its
    // changes come with `changed`.
    [[nodiscard]] virtual bool reachable() const = 0;

Q_SIGNALS:
    // The devices changed (one came, went or was renamed), or the sound server came or went.
    void changed();
};

}  // namespace talvoro::audio
