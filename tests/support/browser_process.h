// Debian's Chromium, headless, running the browser participant page that a local web
// server of its own serves. Its "TALVORO {json}" console lines are the events.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "event_log.h"

namespace talvoro::testing {

// True when /usr/bin/chromium is installed.
bool browserAvailable();
// The browser's version line, for reports.
QString browserVersion();

class BrowserProcess : public EventLog {
public:
    // `settings`: the page's query (server, name, tone, share, watch).
    explicit BrowserProcess(const QUrlQuery& settings);
    ~BrowserProcess();  // saves the browser's log under the build tree


private:
    void readConsole();

    QProcess m_pageServer;
    QProcess m_browser;
    QTemporaryDir m_profile;
    QByteArray m_partial;
    QByteArray m_log;
};

}  // namespace talvoro::testing
