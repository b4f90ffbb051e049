// The chat as the window's model shows it: rows with names and whose they are, the unread
// count while the panel is closed, whom an own message missed, the late joiner's notice,
// and saving the conversation.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "fake_engine.h"
#include "managers/call_manager/chat_messages.h"

using namespace talvoro;
using namespace talvoro::testing;
using namespace std::chrono_literals;

namespace {

// Drives a real Chat and its ChatMessages model through fake data channels. A test opens channels
// with channelTo, pushes JSON into them as a remote peer would or sends through the model, then
// reads rows back by role with at. Chat holds the conversation and the model refers to it, so chat
// is declared first and is constructed before the model and destroyed after it. Tests of the
// conversation build their own fixture, so no rows or unread counts carry over; the link test
// calls linkedChatText directly.
struct ModelFixture {
    ModelFixture()
        : chat(limits()), model(chat, [](const std::string& id) {
              return id == "a" ? QStringLiteral("Ann") : QStringLiteral("Ben");
          }) {}

    static ChatLimits limits() {
        ChatLimits limits;
        // Short enough that the channel that never opens is given up well within the 5 s
        // anOwnMessageSaysWhomItMissed waits.
        limits.openWait = 200ms;
        return limits;
    }

    std::shared_ptr<FakeDataChannel> channelTo(const std::string& peerId, bool open) {
        auto channel = std::make_shared<FakeDataChannel>("chat");
        // Set before addChannel, so that the chat finds the channel in this state when it takes it
        // over.
        channel->open = open;
        chat.addChannel(peerId, channel);
        return channel;
    }

    QVariant at(int row, ChatMessages::Role role) const {
        return model.data(model.index(row), role);
    }

    Chat chat;
    ChatMessages model;
};

}  // namespace

class ChatMessagesTest : public QObject {
    Q_OBJECT
private slots:
    void receivedMessagesCountAsUnreadUntilThePanelOpens() {
        ModelFixture f;
        auto fromA = f.channelTo("a", true);
        // A spy records only what is emitted after it is made, so it has to exist before the first
        // receive.
        QSignalSpy received(&f.model, &ChatMessages::received);
        fromA->receive(R"({"type":"chat","text":"one"})");
        fromA->receive(R"({"type":"chat","text":"two"})");
        QCOMPARE(f.model.rowCount(), 2);
        QCOMPARE(f.at(0, ChatMessages::NameRole).toString(), QString("Ann"));
        QCOMPARE(f.at(1, ChatMessages::TextRole).toString(), QString("two"));
        QCOMPARE(f.at(0, ChatMessages::OwnRole).toBool(), false);
        QCOMPARE(f.model.unread(), 2);
        QCOMPARE(received.count(), 2);
        QCOMPARE(received[0][1].toString(), QString("Ann"));

        // Opening the panel clears the count of 2, and while it stays open a new message leaves
        // the count at 0.
        f.model.setPanelOpen(true);
        QCOMPARE(f.model.unread(), 0);
        fromA->receive(R"({"type":"chat","text":"seen at once"})");
        QCOMPARE(f.model.unread(), 0);
    }

    void anOwnMessageSaysWhomItMissed() {
        ModelFixture f;
        f.channelTo("a", true);
        f.channelTo("b", false);  // never opens
        // send returns the reason for a refusal, such as "too-long" below; a null string means the
        // message was accepted.
        QCOMPARE(f.model.send(QString("hello")), QString());
        QCOMPARE(f.model.rowCount(), 1);
        QCOMPARE(f.at(0, ChatMessages::OwnRole).toBool(), true);
        // Read before the event loop runs again: b's channel is still awaited, so the outcome is
        // not settled yet.
        QCOMPARE(f.at(0, ChatMessages::DeliveryRole).toString(), QString("sending"));
        QTRY_COMPARE_WITH_TIMEOUT(f.at(0, ChatMessages::DeliveryRole).toString(),
                                  QString("not-delivered"), 5000);
        // Ann's channel was open, so only Ben is listed, by shown name and not by the id "b".
        QCOMPARE(f.at(0, ChatMessages::MissedByRole).toStringList(), QStringList{"Ben"});
        QCOMPARE(f.model.unread(), 0);  // one's own message is read
    }

    void aRefusalAddsNoRowAndSaysWhy() {
        ModelFixture f;
        f.channelTo("a", true);
        QSignalSpy refused(&f.model, &ChatMessages::refused);
        QCOMPARE(f.model.send(QString(4097, 'x')), QString("too-long"));
        QCOMPARE(f.model.rowCount(), 0);
        // The reason reaches the caller twice, as the return value and as the signal's first
        // argument.
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused[0][0].toString(), QString("too-long"));
    }

    void aLateJoinerIsToldOnceAndANewJoinStartsEmpty() {
        ModelFixture f;
        f.model.joinedLate();
        f.model.joinedLate();
        QCOMPARE(f.model.rowCount(), 1);
        QCOMPARE(f.at(0, ChatMessages::NoticeRole).toBool(), true);
        // Clearing also resets the once-only notice: the second joinedLate added no row, but the
        // one after clear adds one again.
        f.model.clear();
        QCOMPARE(f.model.rowCount(), 0);
        f.model.joinedLate();
        QCOMPARE(f.model.rowCount(), 1);
    }

    void onlyWebAddressesBecomeLinksAndNothingElseIsMarkup_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("styled");
        QTest::newRow("plain") << "just words"
                               << "just words";
        QTest::newRow("markup escaped") << "<b>hi</b> & <img src=x>"
                                        << "&lt;b&gt;hi&lt;/b&gt; &amp; &lt;img src=x&gt;";
        // The full stop that ends the sentence stays outside the link, and the & is escaped both
        // in the href and in the visible text.
        QTest::newRow("https link") << "see https://example.org/a?b=1&c=2."
                                    << "see <a href=\"https://example.org/a?b=1&amp;c=2\">"
                                       "https://example.org/a?b=1&amp;c=2</a>.";
        QTest::newRow("http link in brackets") << "(http://x.test)"
                                               << "(<a href=\"http://x.test\">http://x.test</a>)";
        QTest::newRow("other schemes stay text")
            << "javascript:alert(1) file:///etc/passwd ftp://x.test"
            << "javascript:alert(1) file:///etc/passwd ftp://x.test";
        // The address ends at the first quote; the rest follows the link as escaped text, so it
        // cannot add an attribute to the tag.
        QTest::newRow("quote cannot leave the attribute")
            << "https://x.test/\"onclick=\"a"
            << "<a href=\"https://x.test/\">https://x.test/</a>&quot;onclick=&quot;a";
        QTest::newRow("line breaks") << "one\ntwo"
                                     << "one<br>two";
    }
    void onlyWebAddressesBecomeLinksAndNothingElseIsMarkup() {
        QFETCH(QString, text);
        QFETCH(QString, styled);
        QCOMPARE(linkedChatText(text), styled);
    }

    void theConversationIsSavedAsPlainText() {
        ModelFixture f;
        auto fromA = f.channelTo("a", true);
        // Markup is saved as typed, unlike the escaped form linkedChatText gives for display.
        fromA->receive(R"({"type":"chat","text":"<b>not bold</b>"})");
        f.model.send(QString("mine"));
        QTemporaryDir dir;
        const QString path = dir.filePath("chat.txt");
        // The target is passed as a file URL here, while the failing call below passes a plain
        // path.
        QVERIFY(f.model.save(QUrl::fromLocalFile(path).toString()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString saved = QString::fromUtf8(file.readAll());
        QVERIFY2(saved.contains("Ann: <b>not bold</b>\n"), qPrintable(saved));
        QVERIFY2(saved.contains("You: mine\n"), qPrintable(saved));
        // The folder does not exist, and save has to report that by returning false.
        QVERIFY(!f.model.save(dir.filePath("no/such/folder/chat.txt")));
    }
};

QTEST_GUILESS_MAIN(ChatMessagesTest)
#include "chat_messages_test.moc"
