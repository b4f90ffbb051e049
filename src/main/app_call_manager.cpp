#include "main/app_call_manager.h"

#include <QSettings>
#include <QStandardPaths>

namespace talvoro {

namespace {
rtc::Engine* g_engine = nullptr;
}

// Requires setApplicationEngine to have run: the pointer starts null and is not checked here.
rtc::Engine& applicationEngine() {
    return *g_engine;
}
void setApplicationEngine(rtc::Engine* engine) {
    g_engine = engine;
}

namespace {
CallManagerSettings windowSettings() {
    CallManagerSettings settings;
    settings.noticeSpeechWhileMuted = true;
    settings.verifiedIdentitiesFile =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
        "/verified-identities.json";
    return settings;
}
}  // namespace

AppCallManager::AppCallManager(QObject* parent)
    : CallManager(applicationEngine(), windowSettings(), parent) {
    const QSettings settings;
    PushToTalk& talk = pushToTalk();
    talk.chooseKey(settings.value("pushToTalk/key", talk.key()).toInt());
    talk.setEnabled(settings.value("pushToTalk/enabled", false).toBool());
    AudioDevices& devices = audioDevices();
    devices.chooseInput(settings.value("audio/input").toString());
    devices.chooseOutput(settings.value("audio/output").toString());
    certificates().keepIn(std::make_unique<QSettings>());
    m_notices.setEnabled(settings.value("notifications/enabled", true).toBool());
    connect(&m_notices, &CallNotices::changed, this, &AppCallManager::saveChoices);
    // The cues go where the call is heard.
    sounds().setEnabled(settings.value("sounds/enabled", true).toBool());
    sounds().setPlayer([this](audio::Cue cue) { m_cues.play(cue, audioDevices().output()); });
    connect(&sounds(), &CallSounds::changed, this, &AppCallManager::saveChoices);
    connect(&talk, &PushToTalk::changed, this, &AppCallManager::saveChoices);
    connect(&m_busControl, &input::SessionBusControl::toggleMicrophoneRequested, this,
            &AppCallManager::toggleMic);
    connect(&m_busControl, &input::SessionBusControl::pushToTalkRequested, &talk,
            &PushToTalk::holdFromOutside);
    connect(&devices, &AudioDevices::changed, this, &AppCallManager::saveChoices);
    m_rememberedAddress = settings.value("login/serverAddress").toString();
    m_rememberedName = settings.value("login/name").toString();
    connect(this, &CallManager::loggedIn, this, &AppCallManager::rememberLogin);
}

// Only what a server took: a mistyped address is not offered again. The listener's choices
// for others (volume, mute, boost) are not kept: a name is nobody's identity, and the next
// one to take it would inherit them.
void AppCallManager::rememberLogin() {
    QSettings settings;
    settings.setValue("login/serverAddress", QString::fromStdString(serverAddress));
    settings.setValue("login/name", QString::fromStdString(myName));
}

void AppCallManager::saveChoices() {
    QSettings settings;
    settings.setValue("pushToTalk/key", pushToTalk().key());
    settings.setValue("pushToTalk/enabled", pushToTalk().enabled());
    settings.setValue("notifications/enabled", m_notices.enabled());
    settings.setValue("sounds/enabled", sounds().enabled());
    // A device that went is not forgotten: it is taken again when it is back at the next start.
    if (audioDevices().notice().empty()) {
        settings.setValue("audio/input", QString::fromStdString(audioDevices().input()));
        settings.setValue("audio/output", QString::fromStdString(audioDevices().output()));
    }
}

}  // namespace talvoro
