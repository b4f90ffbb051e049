#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/call/call_factory_interface.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/test_audio_device.h>
#include <modules/audio_mixer/audio_mixer_impl.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>
#include <QCoreApplication>
#include <QCoroFuture>
#include <QFileInfo>
#include <QUuid>

#include <cmath>
#include <numbers>

#include "platform/audio/playout_limiter.h"
#include "platform/audio/pulse_device_list.h"
#include "platform/rtc/libwebrtc/audio_redundancy.h"
#include "platform/rtc/libwebrtc/capture_level_probe.h"
#include "platform/rtc/libwebrtc/dtls_identity.h"
#include "platform/rtc/libwebrtc/ice_configuration.h"
#include "platform/rtc/libwebrtc/media.h"
#include "platform/rtc/libwebrtc/network_monitor.h"
#include "platform/rtc/libwebrtc/nss_keep_alive.h"
#include "platform/rtc/libwebrtc/peer_connection.h"
#include "platform/rtc/libwebrtc/pulse_audio_device.h"
#include "platform/rtc/libwebrtc/screen_capture.h"
#include "platform/rtc/libwebrtc/shared_audio_encoder.h"
#include "platform/rtc/libwebrtc/shared_task_queues.h"
#include "platform/rtc/libwebrtc/shared_video_encoder.h"
#include "platform/rtc/libwebrtc_engine.h"
#include "platform/ui_thread.h"
#include "platform/wav_writer.h"

namespace talvoro::rtc {

namespace {

constexpr int kToneRate = 48000;

// A steady sine wave as the microphone of a headless participant.
class ToneCapturer : public webrtc::TestAudioDeviceModule::Capturer {
public:
    explicit ToneCapturer(double hz) : m_step(2 * std::numbers::pi * hz / kToneRate) {}
    int SamplingFrequency() const override { return kToneRate; }
    int NumChannels() const override { return 1; }
    bool Capture(::rtc::BufferT<int16_t>* buffer) override {
        const size_t samples = webrtc::TestAudioDeviceModule::SamplesPerFrame(kToneRate);
        buffer->SetData(samples, [this](::rtc::ArrayView<int16_t> data) {
            for (int16_t& sample : data) {
                sample = static_cast<int16_t>(9000 * std::sin(m_phase));
                m_phase = std::fmod(m_phase + m_step, 2 * std::numbers::pi);
            }
            return data.size();
        });
        return true;
    }

private:
    double m_step;
    double m_phase = 0;
};

// Microphones get echo cancellation, noise suppression and adaptive digital gain; generated
// audio is clean, and a steady test tone would be faded out as noise.
webrtc::AudioProcessing::Config processingFor(AudioSetup::Device device) {
    webrtc::AudioProcessing::Config config;
    const bool microphone = device == AudioSetup::Device::PulseAudio;
    config.echo_canceller.enabled = microphone;
    config.noise_suppression.enabled = microphone;
    config.high_pass_filter.enabled = microphone;
    config.gain_controller1.enabled = false;  // needs an analog microphone volume we do not drive
    config.gain_controller2.enabled = microphone;
    config.gain_controller2.adaptive_digital.enabled = microphone;
    return config;
}

// Everything played out, into a WAV file that stays readable however the process ends.
class WavRenderer : public webrtc::TestAudioDeviceModule::Renderer {
public:
    explicit WavRenderer(const std::string& path) : m_writer(QString::fromStdString(path)) {}
    int SamplingFrequency() const override { return kToneRate; }
    int NumChannels() const override { return 1; }
    bool Render(::rtc::ArrayView<const int16_t> data) override {
        m_writer.onAudio(data.data(), data.size(), kToneRate, 1);
        return true;
    }

private:
    WavWriter m_writer;
};

// The jitter buffer lets its level drift up to 20 ms above its lower bound before it plays
// faster, so a call settles anywhere in that window and keeps the delay it settled on. The
// stable playout delay steers by the delay actually played out instead, which here brought
// calls lower and closer together.
//
// Packets are sent from the worker thread instead of a pacer and a send controller thread
// of each connection's own: audio is not paced anyway, and every packet crossed two more
// threads on its way out.
//
// Each audio packet also carries the three frames before it (RED, RFC 2198) to every peer
// that takes it. With the jitter buffer's wait for the copies (LossAwarePlayout) a listener
// concealed 0.1 to 0.5 % of the voice at 15 % random loss and under 2 % at 30 % or in
// bursts, about what a browser's stream (one copy and Opus's FEC) leaves or less, against
// 15 % with plain Opus. It costs a copy, not an encoding, but the uplink to each peer goes
// from about 55 to 155 kbit/s.
//
// Below 500 kbit/s loss alone does not lower the send estimate: random loss (a Wi-Fi far
// from its access point) is not congestion, which the delay-based estimate still sees as
// queues grow. By default a link losing over 10 % brought the rate down at every report and
// one losing over 2 % never let it climb back, so a screen across 15 % loss stayed at the
// rate the loss found it at: 5 to 8 frames/s in two runs of five, where a browser held 15.
// The newer loss-based estimator (LossBasedBweV2) of this libwebrtc held it lower still.
constexpr char kFieldTrials[] =
    "WebRTC-Audio-NetEqDecisionLogicConfig/enable_stable_playout_delay:true/"
    "WebRTC-SendPacketsOnWorkerThread/Enabled/"
    "WebRTC-Audio-Red-For-Opus/Enabled-3/"
    "WebRTC-BweLossExperiment/Enabled-0.02,0.1,500/";

// libwebrtc's mixer plays only the three loudest remote voices by default, fading the
// others out: with four people talking at once one of them went unheard, and the choice
// flipping between equal voices made them choppy. Every voice is played: the mesh connects
// to 32 peers at most. (The mixer needs a real bound: given INT_MAX, the engine hung at start.)
constexpr int kMixedVoices = 32;

::rtc::scoped_refptr<webrtc::AudioMixer> everyVoiceMixer() {
    return webrtc::AudioMixerImpl::Create(kMixedVoices);
}

// The engine's one task-queue factory, lent to the peer connection factory (which insists
// on owning one) so that the generated audio device shares its threads too.
class LentTaskQueueFactory : public webrtc::TaskQueueFactory {
public:
    explicit LentTaskQueueFactory(const webrtc::TaskQueueFactory& factory) : m_factory(factory) {}
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
        absl::string_view name, Priority priority) const override {
        return m_factory.CreateTaskQueue(name, priority);
    }

private:
    const webrtc::TaskQueueFactory& m_factory;
};

class LibWebRtcEngine : public Engine {
public:
    explicit LibWebRtcEngine(const EngineOptions& options)
        : m_screenGrants(options.screenGrants),
          m_certificate(lw::loadOrCreateIdentity(options.identityFile)) {
        if (!m_certificate) {
            throw EngineError("cannot make a DTLS certificate");
        }
        ::rtc::LogMessage::LogToDebug(::rtc::LS_WARNING);
        webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
        m_network = ::rtc::Thread::CreateWithSocketServer();
        m_signaling = ::rtc::Thread::Create();
        m_network->SetName("talvoro-network", nullptr);
        m_signaling->SetName("talvoro-signaling", nullptr);
        m_network->Start();
        m_signaling->Start();
        m_taskQueueFactory = lw::createSharedTaskQueueFactory();

        m_apm = webrtc::AudioProcessingBuilder()
                    .SetCapturePostProcessing(std::make_unique<lw::CaptureLevelProbe>(m_ownLevel))
                    .Create();
        ::rtc::scoped_refptr<webrtc::AudioDeviceModule> device;
        m_signaling->BlockingCall([&] { device = createAudioDevice(options.audio); });

        m_factory = createFactory(device);
        if (!m_factory) {
            throw EngineError("cannot create the WebRTC engine");
        }
        m_apm->ApplyConfig(processingFor(options.audio.device));
        if (options.loopbackOnly) {
            webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
            factoryOptions.network_ignore_mask =
                ::rtc::ADAPTER_TYPE_ETHERNET | ::rtc::ADAPTER_TYPE_WIFI |
                ::rtc::ADAPTER_TYPE_CELLULAR | ::rtc::ADAPTER_TYPE_VPN |
                ::rtc::ADAPTER_TYPE_UNKNOWN;
            m_factory->SetOptions(factoryOptions);
        }
    }

    ~LibWebRtcEngine() override {
        // Events still on their way to the UI thread hold streams and tracks whose release
        // needs the signaling thread: they are handled while it runs (each checks that its
        // connection still lives), not destroyed with the application after it stopped.
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        }
        m_factory = nullptr;
        m_signaling->Stop();
        m_network->Stop();
    }

    QCoro::Task<PeerConnectionPtr> createPeerConnection(Json iceConfiguration) override {
        // Our own playout takes back the headroom that keeps libwebrtc's gains at most 1;
        // generated audio has no playout of ours, and volumes pass unchanged.
        auto connection = std::make_shared<lw::Connection>(
            m_signaling.get(), m_network.get(), m_pulse ? 1.0 / audio::kLargestPlayoutGain : 1.0,
            lw::redundancyFirst(m_factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_AUDIO)));
        webrtc::PeerConnectionInterface::RTCConfiguration configuration =
            lw::iceConfigurationFromJson(iceConfiguration);
        configuration.certificates = {m_certificate};
        auto created = m_factory->CreatePeerConnectionOrError(
            configuration, webrtc::PeerConnectionDependencies(connection->observer()));
        if (!created.ok()) {
            throw EngineError(std::string("cannot create a peer connection: ") +
                              created.error().message());
        }
        connection->attach(created.MoveValue());
        co_return connection;
    }

    QCoro::Task<MediaStreamPtr> getUserMedia(Json constraints) override {
        const Json* audio = member(constraints, "audio");
        if (audio == nullptr || *audio != true) {
            throw EngineError("only audio capture is offered");
        }
        // Unique across the room, as browsers make them: peers tell streams apart by id.
        const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        auto source = m_factory->CreateAudioSource(cricket::AudioOptions());
        auto track = m_factory->CreateAudioTrack(id + "-audio", source.get());
        auto stream =
            std::make_shared<lw::Stream>(m_factory->CreateLocalMediaStream(id), m_signaling.get());
        stream->addLocalTrack(std::make_shared<lw::Track>(track, m_signaling.get()));
        co_return stream;
    }

    QCoro::Task<MediaStreamPtr> getDisplayMedia(Json constraints) override {
        lw::CaptureRequest request = lw::captureRequestFrom(constraints);
        if (request.sourceId == kPortalScreenSource) {
            if (m_screenGrants.load) {
                request.restoreToken = m_screenGrants.load();
            }
            if (auto save = m_screenGrants.save) {
                request.grantKept = [save](const std::string& token) {
                    postToUiThread([save, token] { save(token); });
                };
            }
        }
        // The capture's end reaches the screen's track once there is one; the track is made
        // and read on this thread alone.
        auto screenTrack = std::make_shared<std::weak_ptr<lw::Track>>();
        request.ended = [screenTrack] {
            postToUiThread([screenTrack] {
                if (const auto track = screenTrack->lock()) {
                    track->end();
                }
            });
        };
        auto capture = ::rtc::make_ref_counted<lw::ScreenCapture>(std::move(request));
        // The portal asks the person first; until then no frame comes.
        switch (co_await capture->grant()) {
            case lw::ScreenCapture::Grant::Granted:
                break;
            case lw::ScreenCapture::Grant::Cancelled:
                capture->stop();
                throw CaptureCancelled();
            case lw::ScreenCapture::Grant::Failed:
                capture->stop();
                throw EngineError("the desktop did not let the screen be captured");
        }
        const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        auto track = m_factory->CreateVideoTrack(id + "-screen", capture.get());
        auto stream =
            std::make_shared<lw::Stream>(m_factory->CreateLocalMediaStream(id), m_signaling.get());
        auto screen =
            std::make_shared<lw::Track>(track, m_signaling.get(), [capture] { capture->stop(); });
        *screenTrack = screen;
        stream->addLocalTrack(std::move(screen));
        co_return stream;
    }

    QCoro::Task<std::vector<DesktopSource>> getDesktopSources(
        std::vector<DesktopSource::Kind> kinds) override {
        co_return lw::listDesktopSources(kinds);
    }

    // Made on first use: a headless participant on generated audio never asks.
    audio::AudioDeviceList& audioDevices() override {
        if (!m_devices) {
            m_devices = std::make_unique<audio::PulseDeviceList>();
        }
        return *m_devices;
    }

    // Generated audio has no devices to move.
    void setAudioInput(std::string id) override {
        if (m_pulse) {
            m_pulse->useInput(std::move(id));
        }
    }

    void setAudioOutput(std::string id) override {
        if (m_pulse) {
            m_pulse->useOutput(std::move(id));
        }
    }

    std::string localFingerprint() const override {
        return lw::fingerprintOf(m_certificate->GetSSLCertificate());
    }

    void networksChanged() override {
        m_network->PostTask([monitors = m_monitors] { lw::announceNetworksChanged(*monitors); });
    }

    std::optional<double> capturedLevel() override { return m_ownLevel->take(); }

private:
    // What `CreatePeerConnectionFactory` builds, with the engine's own task queues.
    ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> createFactory(
        ::rtc::scoped_refptr<webrtc::AudioDeviceModule> device) {
        webrtc::PeerConnectionFactoryDependencies dependencies;
        dependencies.network_thread = m_network.get();
        // The network thread is the worker too: each packet came in on one and went on to
        // the other, and went out the same way back.
        dependencies.worker_thread = m_network.get();
        dependencies.signaling_thread = m_signaling.get();
        dependencies.socket_factory = m_network->socketserver();
        dependencies.network_monitor_factory = lw::createNetworkMonitorFactory(m_monitors);
        dependencies.task_queue_factory =
            std::make_unique<LentTaskQueueFactory>(*m_taskQueueFactory);
        dependencies.call_factory = webrtc::CreateCallFactory();
        dependencies.event_log_factory =
            std::make_unique<webrtc::RtcEventLogFactory>(m_taskQueueFactory.get());
        dependencies.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();

        cricket::MediaEngineDependencies media;
        media.task_queue_factory = m_taskQueueFactory.get();
        media.adm = std::move(device);
        // Opus alone: what every WebRTC peer speaks, and the one codec here that holds up.
        media.audio_encoder_factory = lw::createSharedOpusEncoderFactory();
        media.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>();
        media.audio_mixer = everyVoiceMixer();
        media.audio_processing = m_apm;
        media.video_encoder_factory =
            lw::createSharedVideoEncoderFactory(webrtc::CreateBuiltinVideoEncoderFactory());
        media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
        media.trials = dependencies.trials.get();
        dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
        return webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    }

    // Called on the signaling thread.
    ::rtc::scoped_refptr<webrtc::AudioDeviceModule> createAudioDevice(const AudioSetup& audio) {
        if (audio.device == AudioSetup::Device::PulseAudio) {
            m_pulse = ::rtc::make_ref_counted<lw::PulseAudioDevice>();
            return m_pulse;
        }
        std::unique_ptr<webrtc::TestAudioDeviceModule::Capturer> capturer;
        if (audio.inputWav.empty()) {
            capturer = std::make_unique<ToneCapturer>(audio.toneHz);
        } else {
            capturer =
                webrtc::TestAudioDeviceModule::CreateWavFileReader(audio.inputWav, /*repeat=*/true);
        }
        std::unique_ptr<webrtc::TestAudioDeviceModule::Renderer> renderer =
            audio.outputWav.empty()
                ? webrtc::TestAudioDeviceModule::CreateDiscardRenderer(kToneRate)
                : std::make_unique<WavRenderer>(audio.outputWav);
        return webrtc::TestAudioDeviceModule::Create(m_taskQueueFactory.get(), std::move(capturer),
                                                     std::move(renderer));
    }

    lw::NssKeepAlive m_nss;  // outlives every connection's SRTP
    std::unique_ptr<::rtc::Thread> m_network;
    std::unique_ptr<::rtc::Thread> m_signaling;
    std::unique_ptr<webrtc::TaskQueueFactory> m_taskQueueFactory;
    // The monitors of the engine's network manager, shared with the tasks that tell them of
    // a change on the network thread.
    std::shared_ptr<lw::NetworkMonitors> m_monitors = lw::createNetworkMonitors();
    ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> m_factory;
    // Fed by the audio processing's last step; read by the speaking indicator.
    std::shared_ptr<VoiceLevel> m_ownLevel = std::make_shared<VoiceLevel>();
    ::rtc::scoped_refptr<webrtc::AudioProcessing> m_apm;
    ::rtc::scoped_refptr<lw::PulseAudioDevice> m_pulse;  // none on generated audio
    std::unique_ptr<audio::PulseDeviceList> m_devices;
    ScreenGrantStore m_screenGrants;
    ::rtc::scoped_refptr<::rtc::RTCCertificate> m_certificate;  // this installation's identity
};

}  // namespace

std::unique_ptr<Engine> createLibWebRtcEngine(EngineOptions options) {
    if (!options.audio.inputWav.empty() &&
        !QFileInfo(QString::fromStdString(options.audio.inputWav)).isReadable()) {
        throw EngineError("cannot read " + options.audio.inputWav);
    }
    return std::make_unique<LibWebRtcEngine>(options);
}

}  // namespace talvoro::rtc
