// Feeds arbitrary frames to the signaling service's dispatch, as a hostile server would, with
// the fake engine behind it. Input: lines, each one text frame.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <cstdint>
#include <string_view>

#include "fake_engine.h"
#include "platform/debug_print.h"
#include "services/signaling/signaling_service.h"
#include "signaling_test_access.h"

using namespace talvoro;

// Replays each input as a session of its own: a fresh engine and service, local media opened, then
// the lines handled one after another, each to its end before the next. Nothing is compared; a
// crash or a sanitizer report is the only failure. The application object is made once here,
// before the first input, because Qt's event loop needs it, and debug output is dropped.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    debugPrint = [](const QString&) {};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::FakeEngine engine;
    {
        SignalingSettings settings;
        settings.iceConfiguration = Json{{"iceServers", Json::array()}};
        settings.watchNetworkChanges = false;  // a watch per input would cost more than the input
        SignalingService service(engine, settings);
        // Every announcement set, so that the code behind each one runs too.
        service.onLocalStream = [](rtc::MediaStreamPtr) {};
        service.onRemoteStream = [](const std::string&, rtc::MediaStreamPtr) {};
        service.onUserLeft = [](const std::string&) {};
        service.onExistingUsers = [](const Json&, const auto&) {};
        service.onUserJoined = [](const std::string&, const std::string&) {};
        service.onLoginSuccess = [](const std::string&) {};
        service.onShareStatusChanged = [](const std::string&, bool) {};
        QCoro::waitFor(service.openUserMedia());

        std::string_view input(reinterpret_cast<const char*>(data), size);
        while (!input.empty()) {
            const std::size_t end = std::min(input.find('\n'), input.size());
            const std::string_view line = input.substr(0, end);
            input.remove_prefix(std::min(end + 1, input.size()));
            const QString frame =
                QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
            QCoro::waitFor(SignalingTestAccess::handleMessage(service, frame));
        }
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
