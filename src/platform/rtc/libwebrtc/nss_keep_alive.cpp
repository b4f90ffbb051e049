/*
 * Opens an NSS context on construction and closes it on destruction.
 */
#include "platform/rtc/libwebrtc/nss_keep_alive.h"

#include <nss.h>

namespace talvoro::rtc::lw {

// Crypto only: no certificate, key or module databases.
NssKeepAlive::NssKeepAlive()
    : m_context(NSS_InitContext("", "", "", "", nullptr,
                                NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                                    NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT |
                                    NSS_INIT_OPTIMIZESPACE)) {}

NssKeepAlive::~NssKeepAlive() {
    // The context is null if NSS failed to open it, and then there is nothing to close.
    if (m_context != nullptr) {
        NSS_ShutdownContext(m_context);
    }
}

}  // namespace talvoro::rtc::lw
