// Microseconds per message for the server's own reader and for simdjson's DOM parser, on the
// two kinds of message the server relays most: an offer of the load test's size and an ICE
// candidate. Both read the whole text (every byte checked) and list the top-level members
// with their kinds, which is what the server needs to check and splice a message. simdjson
// copies each text into a padded buffer first, as the server would have to.
// Prints one JSON line per round and message, with the version of simdjson.
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/envelope.h"

namespace {

constexpr int kRounds = 5;
constexpr int kReadsPerRound = 100000;

std::string offer() {
    std::string sdp = "v=0\\r\\n";
    for (int i = 0; i < 40; ++i) {
        sdp += "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\\r\\n";
    }
    return R"({"type":"offer","targetId":"4f0c1a9e2b7d4c8e9a1f3b5d7c9e1a3b","payload":{"sdp":")" +
           sdp + R"(","type":"offer","sentAt":12345.678}})";
}

const std::string kCandidate =
    R"({"type":"candidate","targetId":"4f0c1a9e2b7d4c8e9a1f3b5d7c9e1a3b","payload":{"candidate":)"
    R"("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 ufrag Wd2c network-id 1",)"
    R"("sdpMid":"0","sdpMLineIndex":0}})";

template <typename Read>
double microsecondsPerRead(Read read) {
    std::size_t members = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReadsPerRound; ++i) {
        members += read();
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    if (members != std::size_t{3} * kReadsPerRound) {
        std::fprintf(stderr, "a reader did not find the message's three members\n");
        std::exit(1);
    }
    return spent.count() / kReadsPerRound;
}

}  // namespace

int main() {
    simdjson::dom::parser parser;
    const std::pair<const char*, std::string> messages[] = {{"offer", offer()},
                                                            {"candidate", kCandidate}};
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& [name, text] : messages) {
            const double ours = microsecondsPerRead([&] {
                const auto envelope = talvoro::server::readEnvelope(text);
                return envelope.problem == talvoro::server::Envelope::Problem::None
                           ? envelope.members.size()
                           : 0;
            });
            const double library = microsecondsPerRead([&] {
                simdjson::dom::object object;
                if (parser.parse(text.data(), text.size()).get(object) != simdjson::SUCCESS) {
                    return std::size_t{0};
                }
                std::size_t members = 0;
                for (const auto field : object) {
                    members +=
                        field.value.type() != simdjson::dom::element_type::NULL_VALUE ? 1 : 0;
                }
                return members;
            });
            std::printf(
                R"({"message":"%s","bytes":%zu,"ours_us":%.4f,"simdjson_us":%.4f,"simdjson":"%d.%d.%d"})"
                "\n",
                name, text.size(), ours, library, simdjson::SIMDJSON_VERSION_MAJOR,
                simdjson::SIMDJSON_VERSION_MINOR, simdjson::SIMDJSON_VERSION_REVISION);
        }
    }
}
