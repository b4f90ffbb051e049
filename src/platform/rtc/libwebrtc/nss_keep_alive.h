// libsrtp is built on NSS here, and opens an NSS context for each cipher it makes. When the
// last one closes, NSS shuts down, and the next SRTP session starts it anew: its crypto
// modules and sqlite are loaded again, tens of milliseconds on the network thread for every
// connection of a room that comes together. An engine holds one context for its whole life,
// so that NSS stays up.
#pragma once

struct NSSInitContextStr;

namespace talvoro::rtc::lw {

class NssKeepAlive {
public:
    NssKeepAlive();
    ~NssKeepAlive();
    NssKeepAlive(const NssKeepAlive&) = delete;
    NssKeepAlive& operator=(const NssKeepAlive&) = delete;

private:
    NSSInitContextStr* m_context;
};

}  // namespace talvoro::rtc::lw
