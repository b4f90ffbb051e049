#include "managers/call_manager/audio_devices.h"

#include <algorithm>
#include <cmath>

namespace talvoro {

namespace {

constexpr double kMeterRangeDb = 60;

// The result points into the vector passed in, so it lasts only while that vector is unchanged;
// null when no id matches.
const audio::AudioDevice* find(const std::vector<audio::AudioDevice>& devices,
                               const std::string& id) {
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const auto& device) { return device.id == id; });
    return found != devices.end() ? &*found : nullptr;
}

// What the list shows of a device: its name, and where others have that name too, its
// port when every one of them has a port of its own, else the sound server's name of it
// (the same kind of suffix for all of them).
std::string label(const std::vector<audio::AudioDevice>& devices,
                  const audio::AudioDevice& device) {
    bool shared = false;
    bool portShared = device.port.empty();
    for (const auto& other : devices) {
        if (&other != &device && other.name == device.name) {
            shared = true;
            portShared = portShared || other.port.empty() || other.port == device.port;
        }
    }
    if (!shared) {
        return device.name;
    }
    return device.name + " (" + (portShared ? device.id : device.port) + ")";
}

QVariantList listed(const std::vector<audio::AudioDevice>& devices) {
    QVariantList result{QVariantMap{{"id", QString()}, {"name", QStringLiteral("Default")}}};
    for (const auto& device : devices) {
        result.append(QVariantMap{{"id", QString::fromStdString(device.id)},
                                  {"name", QString::fromStdString(label(devices, device))}});
    }
    return result;
}

}  // namespace

AudioDevices::AudioDevices(rtc::Engine& engine, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_list(engine.audioDevices()),
      m_devices(m_list.devices()) {
    connect(&m_list, &audio::AudioDeviceList::changed, this, &AudioDevices::onDevicesChanged);
    m_meterTimer.setInterval(50);
    connect(&m_meterTimer, &QTimer::timeout, this, &AudioDevices::readLevel);
}

void AudioDevices::chooseInput(const QString& id) {
    // Not checked against the list: a device saved in an earlier run may not be listed yet.
    m_input = id.toStdString();
    m_notice.clear();
    m_engine.setAudioInput(m_input);
    if (metering()) {
        m_list.meter(m_input);
    }
    emit changed();
}

void AudioDevices::chooseOutput(const QString& id) {
    m_output = id.toStdString();
    m_notice.clear();
    m_engine.setAudioOutput(m_output);
    emit changed();
}

void AudioDevices::setMetering(bool on) {
    m_shownMetering = on;
    updateMetering();
}

void AudioDevices::setBackgroundMetering(bool on) {
    m_backgroundMetering = on;
    updateMetering();
}

void AudioDevices::updateMetering() {
    // Closing the settings while the call still wants the meter leaves this true, so nothing is
    // restarted.
    const bool on = m_shownMetering || m_backgroundMetering;
    if (on == metering()) {
        return;
    }
    if (on) {
        m_list.meter(m_input);
        m_meterTimer.start();
    } else {
        m_list.meter(std::nullopt);
        m_meterTimer.stop();
        m_inputLevel = 0;
        emit inputLevelChanged();
    }
    emit changed();
}

void AudioDevices::onDevicesChanged() {
    const audio::AudioDeviceSet before = std::exchange(m_devices, m_list.devices());
    // The device in use went: the default serves (the audio threads moved there already).
    const auto fallBack = [&](std::string& chosen, const std::vector<audio::AudioDevice>& was,
                              const std::vector<audio::AudioDevice>& now, const char* what) {
        // An empty list says nothing of the device: the sound server has not listed its
        // devices yet (a choice kept from the last run is taken at start) or is gone.
        if (chosen.empty() || now.empty() || find(now, chosen) != nullptr) {
            return std::string();
        }
        const audio::AudioDevice* gone = find(was, chosen);
        // The id stands in for the name when the previous list did not have the device either.
        const std::string name = gone != nullptr ? gone->name : chosen;
        chosen.clear();
        return "\"" + name + "\" is gone: using the default " + what + ".";
    };
    const std::string inputNotice =
        fallBack(m_input, before.inputs, m_devices.inputs, "microphone");
    const std::string outputNotice =
        fallBack(m_output, before.outputs, m_devices.outputs, "output");
    if (!inputNotice.empty()) {
        m_engine.setAudioInput({});
        if (metering()) {
            // The choice is empty by now, which meters the default; std::nullopt would turn the
            // meter off.
            m_list.meter(m_input);
        }
    }
    if (!outputNotice.empty()) {
        m_engine.setAudioOutput({});
    }
    if (!inputNotice.empty() || !outputNotice.empty()) {
        m_notice = inputNotice.empty() || outputNotice.empty() ? inputNotice + outputNotice
                                                               : inputNotice + " " + outputNotice;
    }
    emit changed();
}

void AudioDevices::readLevel() {
    const double peak = m_list.peak();
    // Decibels over the range, shifted so that full scale is 1: a peak of 0.1 is -20 dB and gives
    // 1 - 20/60 = 0.67, while 0.001 is -60 dB and gives 0. Silence skips the logarithm, which has
    // no finite value at 0.
    const double level =
        peak > 0 ? std::clamp(1 + 20 * std::log10(peak) / kMeterRangeDb, 0.0, 1.0) : 0.0;
    if (level != m_inputLevel) {
        m_inputLevel = level;
        emit inputLevelChanged();
    }
}

QVariantList AudioDevices::inputs() const {
    return listed(m_devices.inputs);
}

QVariantList AudioDevices::outputs() const {
    return listed(m_devices.outputs);
}

}  // namespace talvoro
