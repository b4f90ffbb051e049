#include "main/app_call_manager.h"

namespace talvoro {

namespace {
rtc::Engine* g_engine = nullptr;
}

rtc::Engine& applicationEngine() { return *g_engine; }
void setApplicationEngine(rtc::Engine* engine) { g_engine = engine; }

}  // namespace talvoro
