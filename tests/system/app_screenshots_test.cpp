// The real application under the test's X display, used as a person would: typing into
// the form and clicking, next to a real server and two bots. Screenshots of each step are
// kept under the build tree (artifacts/) and checked by their pixels.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "app_window.h"
#include "bot_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

Q_DECLARE_METATYPE(AppWindow::Rendering)

namespace {

bool isGreen(QRgb pixel) {
    return qGreen(pixel) > 90 && qRed(pixel) < 60 && qBlue(pixel) < 60;
}
bool isBlue(QRgb pixel) {
    return qBlue(pixel) > 200 && qRed(pixel) < 80;
}

bool isRed(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) < 110 && qBlue(pixel) < 110;
}

// How many pixels of `area` match `colour`: a mark's, a warning's.
int pixelsLike(const QImage& image, QRect area, const std::function<bool(QRgb)>& colour) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += image.valid(x, y) && colour(image.pixel(x, y));
        }
    }
    return count;
}
bool isMarkGreen(QRgb pixel) {  // #4CAF50
    return qGreen(pixel) > 140 && qRed(pixel) < 110 && qBlue(pixel) < 110;
}
bool isWarningRed(QRgb pixel) {  // #C62828
    return qRed(pixel) > 160 && qGreen(pixel) < 70 && qBlue(pixel) < 70;
}

// How many red pixels lie in `area`: a badge's icon and word, a button's fill.
int redPixels(const QImage& image, QRect area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += image.valid(x, y) && isRed(image.pixel(x, y));
        }
    }
    return count;
}

// How far right of `area`'s left edge its last red pixel lies, -1 for none: "Muted" ends
// sooner than "Deafened".
int redExtent(const QImage& image, QRect area) {
    int extent = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.valid(x, y) && isRed(image.pixel(x, y))) {
                extent = std::max(extent, x - area.left());
            }
        }
    }
    return extent;
}

// The longest run of blue in one row between the tool bar and the window's middle, where
// the settings' level meter lies: its bar, not text, nor the switches further down.
int longestBlueRun(const QImage& image) {
    int longest = 0;
    for (int y = 48; y < image.height() / 2; ++y) {
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            run = isBlue(image.pixel(x, y)) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// Where the own tile's share badge stands: along its top, within the tile's border (amber
// too while it shares).
QRect ownBadge(const QRect& tile) {
    return QRect(tile.left() + 6, tile.top() + 6, tile.width() - 12, 40);
}

// How wide the badge's amber (#FFC107) text and icon spread within `area`; 0 for none.
int amberWidth(const QImage& image, const QRect& area) {
    int left = area.right() + 1;
    int right = -1;
    for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y) {
        for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qRed(pixel) > 200 && qGreen(pixel) > 150 && qGreen(pixel) < 220 &&
                qBlue(pixel) < 80) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return right >= left ? right - left + 1 : 0;
}

// How many near-white pixels lie in `area`: a placeholder's letter.
int whitePixels(const QImage& image, QRect area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.valid(x, y) ? image.pixel(x, y) : 0;
            count += qRed(pixel) > 220 && qGreen(pixel) > 220 && qBlue(pixel) > 220;
        }
    }
    return count;
}

bool writeFile(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

}  // namespace

class AppScreenshotsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!desktopAvailable()) {
            QFAIL("needs an X display and xdotool: run through scripts/test");
        }
    }

    // Video is drawn by the GPU's renderer or by the software one, as the machine allows.
    void aPersonJoinsWatchesAndOpensTheViewer_data() {
        QTest::addColumn<AppWindow::Rendering>("rendering");
        QTest::newRow("OpenGL") << AppWindow::Rendering::OpenGl;
        QTest::newRow("software") << AppWindow::Rendering::Software;
    }
    void aPersonJoinsWatchesAndOpensTheViewer() {
        QFETCH(AppWindow::Rendering, rendering);
        ServerProcess server;
        AppWindow app({}, rendering);
        QVERIFY(app.hasWindow());

        // The login form, pre-filled with localhost:8080.
        QVERIFY2(app.waitUntilShown("1-login-form",
                                    [](const QImage& login) {
                                        return isBlue(login.pixel(login.width() / 2 - 150,
                                                                  login.height() / 2 + 110));
                                    }),
                 "\"Join Room\"");

        BotProcess sharer(server.address(), "sharer", {"--tone", "600", "--share", "640x360@10"},
                          headlessEnvironment());
        QVERIFY(!sharer.waitForEvent("login-success").is_null());  // so its tile comes first
        BotProcess other(server.address(), "other", {"--tone", "300"}, headlessEnvironment());
        QVERIFY(!other.waitForEvent("login-success").is_null());
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(sharer.waitForRemoteStreams(2, 15000));

        // Three tiles in one row: alice, sharer (speaking: green border once levels arrive),
        // other.
        QVERIFY2(
            app.waitUntilShown(
                "2-room",
                [&](const QImage& room) {
                    return isGreen(room.pixel(app.tile(1).left() + 1, app.tile(1).center().y()));
                },
                15000),
            "the sharer's tile shows it speaking");
        const QImage room = app.screenshot("2-room");
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(isDark(room.pixel(app.tileBackground(i))),
                     qPrintable(QString("tile %1").arg(i)));
        }

        // The other bot deafens, which mutes it: its tile says so beside its ping. Deafened
        // ourselves, the tool bar's button turns red, and so does our own tile's badge.
        // What is red where the microphone's state shows: the other's badge (how far right
        // it reaches: "Deafened" is longer than "Muted"), our own tile's badge and the
        // tool bar's deafen button.
        struct Red {
            int otherExtent, own, button;
        };
        const auto red = [&](const QImage& shown) {
            const auto badges = [&](int tile) {
                return QRect(app.tile(tile).topLeft(), QSize(app.tile(tile).width(), 40));
            };
            return Red{redExtent(shown, badges(2)), redPixels(shown, badges(0)),
                       redPixels(shown, QRect(app.deafenButton() - QPoint(20, 20), QSize(40, 40)))};
        };
        other.command("deafen on");
        app.click(app.deafenButton());
        QVERIFY2(app.waitUntilShown(
                     "2b-deafened",
                     [&](const QImage& shown) {
                         const Red seen = red(shown);
                         return seen.otherExtent >= 148 && seen.own > 30 && seen.button > 300;
                     },
                     10000),
                 "the other's deafened badge, our own, and the deafen button");
        app.key("ctrl+d");
        other.command("deafen off");
        other.command("mic off");
        QVERIFY2(app.waitUntilShown(
                     "2c-other-muted",
                     [&](const QImage& shown) {
                         const Red seen = red(shown);
                         return seen.otherExtent > 0 && seen.otherExtent < 148 && seen.own == 0 &&
                                seen.button == 0;
                     },
                     10000),
                 "the other's muted badge alone");

        // Alice shares her display, and the other bot watches it: her own tile says so.
        // Through OpenGL only: Qt 6.4's software renderer leaves the share dialog's
        // drop-down arrows to the process's end, which the leak checker reports.
        if (rendering == AppWindow::Rendering::OpenGl) {
            app.click(app.shareButton());
            QVERIFY2(app.clickShareDialogButton(), "the share dialog's button");
            int unwatched = 0;  // "Sharing · nobody watching"
            QVERIFY2(app.waitUntilShown(
                         "3-sharing",
                         [&](const QImage& room) {
                             return (unwatched = amberWidth(room, ownBadge(app.tile(0)))) > 100;
                         },
                         15000),
                     "the own tile's \"Sharing · nobody watching\"");
            other.command("watch " + app.id());
            QVERIFY(!other
                         .waitFor(
                             [&](const Json& e) {
                                 return e["event"] == "video" &&
                                        e["peer"] == app.id().toStdString() && e["frames"] > 0;
                             },
                             15000)
                         .is_null());
            // "Sharing · 1 watching", the shorter line.
            QVERIFY2(app.waitUntilShown(
                         "3-sharing-watched",
                         [&](const QImage& room) {
                             const int width = amberWidth(room, ownBadge(app.tile(0)));
                             return width > 60 && width < unwatched - 20;
                         },
                         15000),
                     "the own tile's \"Sharing · 1 watching\"");
        }

        // Watch the sharer: its screen tile follows, showing the pattern.
        app.click(app.watchButton(1));
        QVERIFY2(app.waitUntilShown(
                     "4-watched-screen",
                     [&](const QImage& room) { return !isDark(room.pixel(app.tile(2).center())); },
                     10000),
                 "the screen tile shows the shared pattern");

        // The full-window viewer.
        app.click(app.fullscreenButton(2));
        QVERIFY2(app.waitUntilShown("5-viewer",
                                    [](const QImage& viewer) {
                                        return isDark(viewer.pixel(viewer.width() / 2, 20)) &&
                                               !isDark(viewer.pixel(viewer.width() / 2,
                                                                    viewer.height() / 2));
                                    }),
                 "the viewer: its black title bar and the picture");

        QVERIFY(sharer.leave());
        QVERIFY(other.leave());
    }

    // A name that begins with an emoji shows that emoji whole as its initial. Its screen,
    // in the viewer, comes with the call's bar, which fades while the mouse rests and
    // comes back when it moves.
    void anEmojiNameAndTheViewersBar() {
        ServerProcess server;
        AppWindow app;
        QVERIFY(app.hasWindow());
        BotProcess cat(server.address(), QString::fromUtf8("\U0001F431 Mia"),
                       {"--tone", "400", "--share", "640x360@10"}, headlessEnvironment());
        QVERIFY(!cat.waitForEvent("login-success").is_null());
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(cat.waitForRemoteStreams(1, 15000));

        // The cat's face in the placeholder: one glyph, drawn in white (a lone half of it
        // would draw a replacement box, or nothing).
        const auto initial = [&](const QImage& room) {
            const QRect tile = app.tile(1);
            const int side = std::min(tile.width(), tile.height()) / 5;
            return whitePixels(room, QRect(tile.center() - QPoint(side, side), QSize(2, 2) * side));
        };
        QVERIFY2(
            app.waitUntilShown(
                "10-emoji-name", [&](const QImage& room) { return initial(room) > 150; }, 10000),
            "the emoji initial");

        app.click(app.watchButton(1));
        QVERIFY2(app.waitUntilShown(
                     "11-watched",
                     [&](const QImage& room) { return !isDark(room.pixel(app.tile(2).center())); },
                     15000),
                 "the screen tile");
        app.click(app.fullscreenButton(2));
        // The leave button is the one solid red in the bar.
        const auto barRed = [&](const QImage& shown) { return redPixels(shown, app.viewerBar()); };
        QVERIFY2(app.waitUntilShown(
                     "12-viewer-bar",
                     [&](const QImage& shown) {
                         return barRed(shown) > 800 &&
                                !isDark(shown.pixel(shown.width() / 2, shown.height() / 2));
                     },
                     10000),
                 "the viewer with its bar");
        // Faded out whole: not even a dim red is left of the leave button.
        const auto reddish = [&](const QImage& shown) {
            int count = 0;
            const QRect bar = app.viewerBar();
            for (int y = bar.top(); y <= bar.bottom(); ++y) {
                for (int x = bar.left(); x <= bar.right(); ++x) {
                    const QRgb pixel = shown.pixel(x, y);
                    count += qRed(pixel) > 25 && qGreen(pixel) < qRed(pixel) / 2 &&
                             qBlue(pixel) < qRed(pixel) / 2;
                }
            }
            return count;
        };
        QVERIFY2(app.waitUntilShown(
                     "13-viewer-bar-faded",
                     [&](const QImage& shown) { return reddish(shown) == 0; }, 15000),
                 "the bar fades while the mouse rests");
        app.moveMouse(QPoint(app.size().width() / 3, app.size().height() / 3));
        QVERIFY2(app.waitUntilShown(
                     "14-viewer-bar-back", [&](const QImage& shown) { return barRed(shown) > 800; },
                     10000),
                 "the bar is back once the mouse moves");

        // Leaving from the bar leaves the call and shows the form again.
        app.click(app.viewerBarButton(2));
        QVERIFY(!cat.waitForEvent("user-left").is_null());
        QVERIFY2(app.waitUntilShown("15-left",
                                    [](const QImage& login) {
                                        return isBlue(login.pixel(login.width() / 2 - 150,
                                                                  login.height() / 2 + 110));
                                    }),
                 "the login form's \"Join Room\"");
        QVERIFY(cat.leave());
    }

    // A conversation with a bot: the unread count on the bar while the panel is closed, the
    // panel with both sides' messages and a link, Enter sending and Shift+Enter a new line.
    void aConversationInTheChatPanel() {
        // The desktop's web browser, as xdg-open finds it: the test's own, which writes down
        // each address it is given.
        QTemporaryDir desktop;
        const QString opened = desktop.filePath("opened");
        QVERIFY(QDir(desktop.path()).mkpath("applications"));
        QVERIFY(
            writeFile(desktop.filePath("browser"), "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n"));
        QVERIFY(QFile::setPermissions(desktop.filePath("browser"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(desktop.filePath("applications/test-browser.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                              desktop.filePath("browser") +
                              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", desktop.path());
        ServerProcess server;
        AppWindow app({}, AppWindow::Rendering::Automatic, environment);
        QVERIFY(app.hasWindow());
        QVERIFY(writeFile(app.configDirectory() + "/mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                          "x-scheme-handler/http=test-browser.desktop\n"));
        BotProcess ben(server.address(), "ben");
        QVERIFY(!ben.waitForEvent("login-success").is_null());
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(ben.waitForRemoteStreams(1, 15000));

        ben.command("say Hi Alice! The notes are at https://example.org/notes");
        ben.command("say <b>not bold</b> and \u202Eno reversal");
        const QPoint button = app.chatButton();
        const QRect badge(button.x(), button.y() - 28, 30, 24);  // its top right corner
        QVERIFY2(app.waitUntilShown(
                     "20-chat-unread",
                     [&](const QImage& room) { return redPixels(room, badge) > 60; }, 15000),
                 "the unread count on the chat button");

        app.click(button);
        QVERIFY2(app.waitUntilShown(
                     "21-chat-open",
                     [&](const QImage& room) {
                         int blue = 0;  // the button's icon, blue while the panel is open
                         for (int y = button.y() - 12; y <= button.y() + 12; ++y) {
                             for (int x = button.x() - 12; x <= button.x() + 12; ++x) {
                                 blue += isBlue(room.pixel(x, y));
                             }
                         }
                         return redPixels(room, badge) == 0 && blue > 30;
                     },
                     10000),
                 "the panel opens and the count goes");
        // The first link-blue in the panel from the top is ben's address: one click opens it.
        const QImage shown = app.screenshot("21-chat-link");
        const QRect panel = app.chatPanel();
        std::optional<QPoint> link;
        for (int y = panel.top(); y < panel.bottom() && !link; ++y) {
            for (int x = panel.left(); x < panel.right() && !link; ++x) {
                if (isBlue(shown.pixel(x, y))) {
                    link = QPoint(x, y);
                }
            }
        }
        QVERIFY2(link, "a link in the panel");
        app.click(*link);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QFile file(opened);
                         return file.open(QIODevice::ReadOnly) &&
                                file.readAll() == "https://example.org/notes\n";
                     },
                     10000),
                 "the click opens the address in the browser");
        const std::size_t from = ben.size();
        app.type("Hello Ben");
        app.key("Return");
        const Json got = ben.waitFor(
            [](const Json& e) { return e["event"] == "chat" && e["text"] == "Hello Ben"; }, 10000,
            from);
        QVERIFY2(!got.is_null(), "Enter sends");
        QCOMPARE(got["name"].get<std::string>(), std::string("alice"));
        app.type("first line");
        app.key("shift+Return");
        app.type("second line");
        app.key("Return");
        QVERIFY2(!ben.waitFor(
                         [](const Json& e) {
                             return e["event"] == "chat" && e["text"] == "first line\nsecond line";
                         },
                         10000, from)
                      .is_null(),
                 "Shift+Enter is a new line in the same message");
        QVERIFY(app.waitUntilShown("22-chat-conversation", [](const QImage&) { return true; }));
        QVERIFY(ben.leave());
    }

    // The settings from the tool bar, before joining: the meter beside the microphone
    // moves with what it hears, and the list holds a headset just plugged in.
    // "Verify…" from a person's tile: the dialog with the code, then the tile's mark; the
    // same name back with another identity: the warning on its tile, and no mark.
    void aPersonIsVerifiedAndChangesIdentity() {
        ServerProcess server;
        AppWindow app;
        QVERIFY(app.hasWindow());
        QVERIFY(app.join(server.address(), "alice"));
        auto ben = std::make_unique<BotProcess>(server.address(), "ben");
        QVERIFY(!ben->waitForEvent("login-success").is_null());
        const Json heard = ben->waitFor(
            [&](const Json& e) {
                return e["event"] == "verification" && e["peer"] == app.id().toStdString();
            },
            20000);
        QVERIFY2(!heard.is_null(), "the bot reads a code with the application");
        const QString code = QString::fromStdString(heard["code"].get<std::string>());
        qInfo("the code both should read: %s", qPrintable(code));

        app.click(app.boostButton(1));
        app.click(app.verifyMenuItem(1));
        QVERIFY2(app.waitUntilShown(
                     "30-verify-dialog",
                     [](const QImage& image) { return qBlue(image.pixel(10, 10)) < 200; }),
                 "the dialog dims the window");
        app.key("Tab");  // from Cancel to "Mark as verified"
        app.key("Return");
        const QRect tile = app.tile(1);
        const QRect nameStrip(tile.left(), tile.bottom() - 40 - 36, 40, 36);
        QVERIFY2(app.waitUntilShown("31-verified-tile",
                                    [&](const QImage& image) {
                                        return qBlue(image.pixel(10, 10)) > 200 &&  // undimmed
                                               pixelsLike(image, nameStrip, isMarkGreen) > 20;
                                    }),
                 "the verified mark beside the name");

        QVERIFY(ben->leave());
        ben = std::make_unique<BotProcess>(server.address(), "ben");  // another identity
        QVERIFY(!ben->waitForEvent("login-success").is_null());
        const QRect top(tile.left(), tile.top(), tile.width(), 60);
        QVERIFY2(app.waitUntilShown(
                     "32-identity-changed",
                     [&](const QImage& image) {
                         return pixelsLike(image, top, isWarningRed) > 200 &&
                                pixelsLike(image, nameStrip, isMarkGreen) < 5;
                     },
                     20000),
                 "the warning on the tile, and the mark gone");
    }

    void theSettingsShowTheDevicesAndHearTheMicrophone() {
        if (!soundServerRunning()) {
            QFAIL("needs PulseAudio: run through scripts/test-environment");
        }
        // Sounds off: their switch is not blue beside the meter.
        AppWindow app("[sounds]\nenabled=false\n");
        QVERIFY(app.hasWindow());
        ExtraDevice headset(ExtraDevice::Kind::Microphone, "test_headset", "Headset");
        QVERIFY(headset.plugged());
        app.click(app.settingsButton());
        QVERIFY2(app.waitUntilShown(
                     "6-settings-silent",
                     [](const QImage& image) { return qBlue(image.pixel(10, 10)) < 200; }),
                 "the dialog dims the window");
        QVERIFY(longestBlueRun(app.screenshot("6-settings-silent")) < 20);  // only "Close" is blue

        VirtualMicrophone voice(600);
        QVERIFY2(app.waitUntilShown(
                     "6-settings", [](const QImage& image) { return longestBlueRun(image) > 40; },
                     10000),
                 "the level meter moves with the microphone");

        // The microphones' list, opened; the third, the headset, taken with the keyboard.
        const QPoint centre(app.size().width() / 2, app.size().height() / 2);
        app.click(centre + QPoint(0, -134));
        QTest::qWait(800);
        app.screenshot("7-settings-microphones");
        app.key("Down");
        app.key("Down");
        app.key("Return");
        QVERIFY2(app.waitUntilShown("7-settings-headset",
                                    [](const QImage& image) { return longestBlueRun(image) < 20; }),
                 "the meter follows the chosen microphone, the silent headset");

        // Push-to-talk on, with F9 pressed as its key.
        app.click(centre + QPoint(-170, 33));  // the switch
        QTest::qWait(800);
        app.click(centre + QPoint(164, 20));  // the key's button, higher in the taller dialog
        app.key("F9");
        QTest::qWait(800);
        app.screenshot("8-settings-push-to-talk");

        const auto kept = [&](const QString& key) {
            return QSettings(app.settingsFile(), QSettings::IniFormat).value(key);
        };
        QVERIFY(QTest::qWaitFor([&] { return kept("pushToTalk/key").toInt() == 0x01000038; },
                                5000));  // Qt::Key_F9
        QCOMPARE(kept("audio/input").toString(), "test_headset");
        QCOMPARE(kept("pushToTalk/enabled").toBool(), true);

        // Notifications, on unless switched off, and kept off once they are.
        app.click(centre + QPoint(-170, 158));
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QVariant value = kept("notifications/enabled");
                return value.isValid() && !value.toBool();
            },
            5000));
        app.screenshot("9-settings-notifications-off");
    }
};

QTEST_GUILESS_MAIN(AppScreenshotsTest)
#include "app_screenshots_test.moc"
