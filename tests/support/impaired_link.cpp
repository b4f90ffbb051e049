// talvoro-impaired-link: runs a command in a network namespace of its own whose one way out
// is a link this program carries packet by packet, losing, delaying and cutting it as told.
// Needs root; the kernel here has no netem, so the link is two TUN devices and this loop.
//
//   talvoro-impaired-link [--signaling-aside] INDEX CONTROL PORT -- COMMAND [ARG...]
//
// The namespace has 10.214.INDEX.2 and the outside end 10.214.INDEX.1; packets between
// namespaces are routed outside, so several links make a network. Inside, 127.0.0.1:PORT
// reaches PORT outside (the signaling server), through the link like everything else; with
// --signaling-aside it goes around the link instead, through a Unix socket beside CONTROL,
// so that the signaling stays up whatever becomes of the link and its addresses.
// CONTROL is a FIFO read for lines: "loss FRACTION [BURST]" (BURST: the mean length of a run
// of lost packets, 1 by default, each lost alone), "delay MS", "jitter MS", "rate KBITS"
// (each way at most KBITS kbit/s, queueing up to 200 ms and dropping what finds the queue
// full, as a narrow uplink does; "rate 0" lifts it), "down", "up",
// and "reach ADDRESS [tcp]": from then on only IPv4 packets to and from ADDRESS (only TCP
// ones with "tcp") and the outside end pass, as behind a firewall that lets out nothing but
// a relay; "reach all" lifts it. "dtls-loss FRACTION" loses that share of the UDP datagrams
// that carry DTLS records (first byte 20 to 63, as RFC 7983 tells them from STUN and RTP),
// each way, and nothing else: a handshake starves while ICE works. "move ADDRESS" gives the
// namespace ADDRESS (in 10.214.INDEX.0/24) in place of the one it had, as when a laptop changes
// networks. Exits with the command's status; ended by a signal, it ends the command first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The signal that asked the link to end, if one did: the command and its helpers are in a
// process group of their own, which would outlive the link.
volatile sig_atomic_t endingSignal = 0;

void askToEnd(int signal) {
    endingSignal = signal;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "talvoro-impaired-link: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "talvoro-impaired-link: failed: %s\n", command.c_str());
        std::exit(2);
    }
}

void writeSetting(const std::string& path, const char* value) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fputs(value, file) < 0 || std::fclose(file) != 0) {
        fail("set " + path);
    }
}

int openTun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        fail("open /dev/net/tun");
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // The kernel frees the device of a link that just ended some time after its process,
    // so a link started right after it under the same name waits for the name.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::ioctl(fd, TUNSETIFF, &request) < 0) {
        if (errno != EBUSY || Clock::now() > deadline) {
            fail("create " + name);
        }
        ::poll(nullptr, 0, 20);
    }
    return fd;
}

struct Impairment {
    double loss = 0;
    double burst = 1;                 // mean length of a run of lost packets
    double dtlsLoss = 0;              // of UDP datagrams with DTLS records only
    bool losing[2] = {false, false};  // each direction's state in the bursts' two-state model
    int delayMs = 0;
    int jitterMs = 0;
    int rateKbits = 0;  // none
    bool down = false;
    std::optional<in_addr_t> only;  // the one remote address let through, besides the outside end
    bool onlyTcp = false;
    in_addr_t outsideEnd = 0;

    // Whether the firewall of "reach" lets the packet through; `outgoing` from the namespace.
    [[nodiscard]] bool lets(const char* packet, std::size_t size, bool outgoing) const {
        if (!only) {
            return true;
        }
        if (size < 20 || (packet[0] >> 4) != 4) {
            return false;
        }
        in_addr_t remote = 0;
        std::memcpy(&remote, packet + (outgoing ? 16 : 12), sizeof remote);
        constexpr char kTcp = 6;
        return remote == outsideEnd || (remote == *only && (!onlyTcp || packet[9] == kTcp));
    }

    template <typename Random>
    bool dropsDtls(const unsigned char* packet, std::size_t size, Random& random) const {
        if (dtlsLoss <= 0 || size < 20 || (packet[0] >> 4) != 4) {
            return false;
        }
        constexpr unsigned char kUdp = 17;
        const std::size_t payload = (packet[0] & 0x0f) * 4 + 8;
        if (packet[9] != kUdp || size <= payload || packet[payload] < 20 || packet[payload] > 63) {
            return false;
        }
        return dtlsLoss >= 1 || std::uniform_real_distribution<>(0, 1)(random) < dtlsLoss;
    }

    // Whether the next packet in direction `from` is lost. With bursts, a two-state
    // (Gilbert) model: every packet of the losing state is lost, which ends with a chance of
    // 1/burst per packet and begins with the chance that makes `loss` the share lost.
    template <typename Random>
    bool drops(int from, Random& random) {
        std::uniform_real_distribution<> chance(0, 1);
        if (burst <= 1) {
            return chance(random) < loss;
        }
        bool& state = losing[from];
        state = state ? chance(random) >= 1 / burst
                      : loss < 1 && chance(random) < loss / (burst * (1 - loss));
        return state || loss >= 1;
    }

    void apply(const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "loss") {
            words >> loss;
            if (!(words >> burst) || burst < 1) {
                burst = 1;
            }
        } else if (verb == "dtls-loss") {
            words >> dtlsLoss;
        } else if (verb == "delay") {
            words >> delayMs;
        } else if (verb == "jitter") {
            words >> jitterMs;
        } else if (verb == "rate") {
            words >> rateKbits;
        } else if (verb == "down" || verb == "up") {
            down = verb == "down";
        } else if (verb == "reach") {
            std::string address;
            std::string protocol;
            words >> address >> protocol;
            in_addr parsed{};
            only = address != "all" && ::inet_pton(AF_INET, address.c_str(), &parsed) == 1
                       ? std::optional(parsed.s_addr)
                       : std::nullopt;
            onlyTcp = protocol == "tcp";
        }
        std::fprintf(stderr, "talvoro-impaired-link: %s\n", line.c_str());
    }
};

// One direction's narrow stretch at the link's rate: when the packet in hand is through,
// or nothing when the queue before it is full.
class Bottleneck {
public:
    std::optional<Clock::time_point> pass(std::size_t bytes, int rateKbits) {
        constexpr auto kQueue = std::chrono::milliseconds(200);
        const auto now = Clock::now();
        if (rateKbits <= 0) {
            return now;
        }
        const auto start = std::max(now, m_free);
        if (start - now > kQueue) {
            return std::nullopt;
        }
        m_free = start + std::chrono::microseconds(bytes * 8 * 1000 / rateKbits);
        return m_free;
    }

private:
    Clock::time_point m_free;
};

// Packets on their way, by the time they leave the link.
struct Packet {
    int to;
    std::vector<char> bytes;
};

}  // namespace

// Starts a program of its own process group, to be ended with the link.
pid_t spawn(const std::vector<std::string>& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        std::vector<char*> arguments;
        for (const std::string& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        ::execvp(arguments[0], arguments.data());
        fail("run " + command[0]);
    }
    return pid;
}

int main(int argc, char* argv[]) {
    const bool signalingAside = argc > 1 && std::string(argv[1]) == "--signaling-aside";
    if (signalingAside) {
        --argc;
        ++argv;
    }
    if (argc < 6 || std::string(argv[4]) != "--") {
        std::fprintf(stderr,
                     "usage: talvoro-impaired-link [--signaling-aside] INDEX CONTROL PORT -- "
                     "COMMAND [ARG...]\n");
        return 2;
    }
    const std::string index = argv[1];
    const std::string outsideAddress = "10.214." + index + ".1";
    const std::string insideAddress = "10.214." + index + ".2";
    const std::string outsideName = "tvlink" + index + "o";
    const std::string insideName = "tvlink" + index + "i";
    const std::string port = argv[3];
    const std::string signalingSocket = std::string(argv[2]) + ".signaling";

    const int outside = openTun(outsideName);
    const int inside = openTun(insideName);
    const int control = ::open(argv[2], O_RDWR | O_NONBLOCK);  // read-write: never at end of file
    if (control < 0) {
        fail(std::string("open ") + argv[2]);
    }

    int unshared[2];
    int configured[2];
    if (::pipe(unshared) < 0 || ::pipe(configured) < 0) {
        fail("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        ::setpgid(0, 0);  // so that the command and the forwarder end together
        if (::unshare(CLONE_NEWNET) < 0) {
            fail("unshare");
        }
        [[maybe_unused]] auto written = ::write(unshared[1], &byte, 1);
        [[maybe_unused]] auto read = ::read(configured[0], &byte, 1);
        run("ip link set lo up && ip addr add " + insideAddress + "/24 dev " + insideName +
            " && ip link set " + insideName + " up && ip route add default dev " + insideName);
        const std::string server = signalingAside ? "UNIX-CONNECT:" + signalingSocket
                                                  : "TCP:" + outsideAddress + ":" + port;
        run("socat TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork " + server +
            " 2>/dev/null &");
        ::execvp(argv[5], argv + 5);
        fail(std::string("run ") + argv[5]);
    }
    char byte = 0;
    if (::read(unshared[0], &byte, 1) != 1) {
        fail("child");
    }
    run("ip link set " + insideName + " netns " + std::to_string(child));
    run("ip addr add " + outsideAddress + "/24 dev " + outsideName + " && ip link set " +
        outsideName + " up");
    // Outside is a router between the links, and takes packets from any of them.
    writeSetting("/proc/sys/net/ipv4/ip_forward", "1");
    writeSetting("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
    writeSetting("/proc/sys/net/ipv4/conf/" + outsideName + "/rp_filter", "0");
    std::optional<pid_t> aside;
    if (signalingAside) {
        aside = spawn({"socat", "UNIX-LISTEN:" + signalingSocket + ",unlink-early,fork",
                       "TCP:127.0.0.1:" + port});
        for (int tries = 0; tries < 100 && ::access(signalingSocket.c_str(), F_OK) != 0; ++tries) {
            ::usleep(20'000);
        }
    }
    [[maybe_unused]] auto written = ::write(configured[1], &byte, 1);
    struct sigaction ending {};
    ending.sa_handler = askToEnd;
    ::sigaction(SIGTERM, &ending, nullptr);
    ::sigaction(SIGINT, &ending, nullptr);

    Impairment impairment;
    impairment.outsideEnd = ::inet_addr(outsideAddress.c_str());
    std::mt19937 random(std::random_device{}());
    std::multimap<Clock::time_point, Packet> inFlight;
    Bottleneck bottlenecks[2];  // packets from outside, from inside
    std::string controlLine;
    std::vector<char> buffer(65536);
    for (;;) {
        int status = 0;
        if (endingSignal != 0) {
            ::kill(-child, SIGTERM);
            ::waitpid(child, &status, 0);
            if (aside) {
                ::kill(-*aside, SIGTERM);
            }
            return 128 + endingSignal;
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ::kill(-child, SIGTERM);
            if (aside) {
                ::kill(-*aside, SIGTERM);
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        int timeoutMs = 100;
        if (!inFlight.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(inFlight.begin()->first -
                                                                           Clock::now());
            timeoutMs = std::clamp(static_cast<int>(wait.count()), 0, 100);
        }
        pollfd fds[] = {{outside, POLLIN, 0}, {inside, POLLIN, 0}, {control, POLLIN, 0}};
        ::poll(fds, 3, timeoutMs);

        for (int from : {0, 1}) {
            if (!(fds[from].revents & POLLIN)) {
                continue;
            }
            ssize_t size = 0;
            while ((size = ::read(fds[from].fd, buffer.data(), buffer.size())) > 0) {
                if (impairment.down ||
                    !impairment.lets(buffer.data(), static_cast<std::size_t>(size), from == 1) ||
                    impairment.drops(from, random) ||
                    impairment.dropsDtls(reinterpret_cast<const unsigned char*>(buffer.data()),
                                         static_cast<std::size_t>(size), random)) {
                    continue;
                }
                const auto through =
                    bottlenecks[from].pass(static_cast<std::size_t>(size), impairment.rateKbits);
                if (!through) {
                    continue;
                }
                const int jitter = impairment.jitterMs > 0 ? std::uniform_int_distribution<>(
                                                                 0, impairment.jitterMs)(random)
                                                           : 0;
                const auto leaves =
                    *through + std::chrono::milliseconds(impairment.delayMs + jitter);
                inFlight.emplace(leaves,
                                 Packet{from == 0 ? inside : outside,
                                        std::vector<char>(buffer.begin(), buffer.begin() + size)});
            }
        }
        if (fds[2].revents & POLLIN) {
            ssize_t size = 0;
            while ((size = ::read(control, buffer.data(), buffer.size())) > 0) {
                controlLine.append(buffer.data(), static_cast<std::size_t>(size));
            }
            for (std::size_t end; (end = controlLine.find('\n')) != std::string::npos;) {
                const std::string line = controlLine.substr(0, end);
                controlLine.erase(0, end + 1);
                in_addr parsed{};
                if (line.rfind("move ", 0) == 0 &&
                    ::inet_pton(AF_INET, line.substr(5).c_str(), &parsed) == 1) {
                    const std::string address = line.substr(5);
                    run("nsenter -t " + std::to_string(child) + " -n sh -c 'ip addr flush dev " +
                        insideName + " && ip addr add " + address + "/24 dev " + insideName +
                        " && ip route replace default dev " + insideName + "'");
                    std::fprintf(stderr, "talvoro-impaired-link: %s\n", line.c_str());
                } else {
                    impairment.apply(line);
                }
            }
        }
        const auto now = Clock::now();
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            const Packet& packet = inFlight.begin()->second;
            [[maybe_unused]] auto sent =
                ::write(packet.to, packet.bytes.data(), packet.bytes.size());
            inFlight.erase(inFlight.begin());
        }
    }
}
