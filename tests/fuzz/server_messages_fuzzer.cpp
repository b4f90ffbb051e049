// Feeds what several connections send to the server's rules and its room, as hostile
// clients would. Input: lines; a line's first byte picks the connection ('0' to '3') and the
// rest is the text it sends, except that "<n>!" ends connection n (a new one takes its place).
// The server's own reading of each text is held against the JSON library's, member by member.
#include <QCoreApplication>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "server/dispatcher.h"

using namespace talvoro;
using namespace talvoro::server;

namespace {

class FakeClient : public Client {
public:
    explicit FakeClient(int number) : m_number(number) {}
    void send(const std::string& text) override {
        if (!Json::accept(text)) {
            std::abort();  // whatever the server sends must read as JSON
        }
        sentBytes += text.size();
    }
    void close() override { closed = true; }
    [[nodiscard]] QString name() const override { return QString("client %1").arg(m_number); }

    std::size_t sentBytes = 0;
    bool closed = false;

private:
    int m_number;
};

// Aborts where the server's reader and the library disagree on `text`.
void compareReadings(std::string_view text) {
    const Envelope envelope = readEnvelope(text);
    if (envelope.problem == Envelope::Problem::TooDeep) {
        return;  // the library would read it, at the cost the limit is there to avoid
    }
    // The library takes a leading byte order mark, and a NUL byte as the end of the text;
    // the server refuses both, as JSON does.
    const bool outsideJson =
        text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos;
    const Json tree = Json::parse(text.begin(), text.end(), nullptr, false);
    const bool libraryReads = !tree.is_discarded() && !outsideJson;
    if ((envelope.problem != Envelope::Problem::Invalid) != libraryReads ||
        (envelope.problem == Envelope::Problem::NotAnObject) !=
            (libraryReads && !tree.is_object())) {
        std::abort();
    }
    if (envelope.problem != Envelope::Problem::None) {
        return;
    }
    for (const auto& [key, value] : envelope.members) {
        const Json& expected = tree.at(key);
        const RawValue& last = *envelope.find(key);
        if (Json::parse(last.text) != expected ||
            (last.kind == JsonKind::String && decodeString(last) != expected.get<std::string>())) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);  // the room's grace timers need one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServerSettings settings;
    Room room(settings.grace, settings.limits);
    Dispatcher dispatcher(settings, room);
    std::array<std::unique_ptr<FakeClient>, 4> clients;
    for (int i = 0; i < 4; ++i) {
        clients[i] = std::make_unique<FakeClient>(i);
        dispatcher.connectionOpened(*clients[i]);
    }

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
        if (line.empty() || line[0] < '0' || line[0] > '3') {
            continue;
        }
        const int number = line[0] - '0';
        if (line.substr(1) == "!") {
            dispatcher.connectionEnded(*clients[number]);
            clients[number] = std::make_unique<FakeClient>(number);
            dispatcher.connectionOpened(*clients[number]);
        } else {
            const std::string_view text = line.substr(1);
            compareReadings(text);
            dispatcher.handleText(*clients[number],
                                  QByteArray(text.data(), static_cast<qsizetype>(text.size())));
        }
    }
    return 0;
}
