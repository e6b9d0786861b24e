// A helper's answer about a comic archive is taken only when it is an
// answer to what was asked: a helper a book took over says what it likes.

#include "archiveanswers.h"

#include <QDataStream>
#include <QtTest>

#include <algorithm>

using ArchiveAnswers::Entry;
using ArchiveAnswers::Scan;

namespace {

// Builds a file entry with a UTF-8 name whose declared size equals its bytes; sent says whether
// the bytes travel, and an unsent entry keeps them here, yet read() gives them back empty.
Entry file(int index, const QByteArray &name, const QByteArray &bytes, bool sent = true)
{
    Entry entry;
    entry.index = index;
    entry.type = ArchiveAnswers::Type::File;
    entry.utf8 = true;
    entry.size = bytes.size();
    entry.name = name;
    entry.bytes = bytes;
    entry.bytesSent = sent;
    return entry;
}

Scan scanOf(QVector<Entry> entries)
{
    Scan scan;
    scan.container = ArchiveAnswers::Container::SevenZip;
    scan.entries = std::move(entries);
    return scan;
}

}

// Lets Scan be a data column in pieces and lastBytes.
Q_DECLARE_METATYPE(Scan)

class TestComicArchiveAnswers : public QObject
{
    Q_OBJECT

private slots:
    void read_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("first");
        QTest::addColumn<bool>("taken");

        // Entry 3 sends its bytes and entry 4 only its name; read() takes it only when asked from
        // entry 3, and only as the exact bytes write() made, nothing cut off or added.
        const Scan good = scanOf({file(3, "a/1.png", "PNG"), file(4, "b.xml", "<x/>", false)});
        QTest::newRow("as asked") << ArchiveAnswers::write(good) << 3 << true;
        QTest::newRow("from another entry on") << ArchiveAnswers::write(good) << 2 << false;
        QTest::newRow("cut short") << ArchiveAnswers::write(good).chopped(1) << 3 << false;
        QTest::newRow("bytes after it") << ArchiveAnswers::write(good) + "x" << 3 << false;
        // The first four bytes are the answer's magic; replacing them alone is enough to refuse
        // it.
        QTest::newRow("another magic") << QByteArray("XXXX") + ArchiveAnswers::write(good).mid(4) << 3 << false;

        // Indices 0 then 2: the entries must follow on from the one asked without a gap.
        const Scan gap = scanOf({file(0, "1.png", "1"), file(2, "2.png", "2")});
        QTest::newRow("an entry left out") << ArchiveAnswers::write(gap) << 0 << false;

        // A declared size of 4 with three bytes sent is refused, as are any bytes sent for an
        // encrypted entry or a folder.
        Scan lying = scanOf({file(0, "1.png", "abc")});
        lying.entries[0].size = 4;
        QTest::newRow("bytes short of the size") << ArchiveAnswers::write(lying) << 0 << false;

        Scan locked = scanOf({file(0, "1.png", "abc")});
        locked.entries[0].encrypted = true;
        QTest::newRow("bytes of an encrypted entry") << ArchiveAnswers::write(locked) << 0 << false;

        Scan folder = scanOf({file(0, "d", "abc")});
        folder.entries[0].type = ArchiveAnswers::Type::Folder;
        QTest::newRow("bytes of a folder") << ArchiveAnswers::write(folder) << 0 << false;

        // A name one byte past kMaxNameBytes, sent without bytes.
        const Scan longName = scanOf({file(0, QByteArray(ArchiveAnswers::kMaxNameBytes + 1, 'n'), "", false)});
        QTest::newRow("a name past the bound") << ArchiveAnswers::write(longName) << 0 << false;

        // Counted by hand: the count decides before any entry is read.
        QByteArray many;
        QDataStream out(&many, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        // Only the leading fields and a count two past kMaxZipEntries, with no entry after it: the
        // refusal must come from the count, not from running out of data.
        out << quint32(0x51414e31) << quint8(4) << quint8(0) << quint8(1) << qint32(ArchiveAnswers::kMaxZipEntries + 2);
        QTest::newRow("more entries than any archive") << many << 0 << false;

        QByteArray unknown = ArchiveAnswers::write(good);
        // The byte after the magic is the container; 42 is none that read() accepts.
        unknown[4] = char(42);
        QTest::newRow("a container it does not know") << unknown << 3 << false;

        QByteArray huge;
        QDataStream big(&huge, QIODevice::WriteOnly);
        big.setVersion(QDataStream::Qt_5_15);
        // A single entry whose last field claims nearly 4 GiB of bytes with none following; read()
        // must refuse it from these few dozen bytes.
        big << quint32(0x51414e31) << quint8(4) << quint8(0) << quint8(1) << qint32(1) << qint32(0) << quint8(1)
            << quint8(4) << qint64(1LL << 40) << qint32(-1) << qint32(-1) << quint32(1) << 'a' << quint32(0xfffffff0u);
        QTest::newRow("bytes past any entry") << huge << 0 << false;
    }
    void read()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, first);
        QFETCH(bool, taken);
        // Only first is set; every other field of the part keeps its default.
        DecodeWire::ArchivePart part;
        part.first = first;
        Scan scan;
        QCOMPARE(ArchiveAnswers::read(answer, part, &scan), taken);
        if (!taken)
            return;
        // The taken answer comes back whole: both entries, names and bytes as sent, the second
        // still without bytes.
        QCOMPARE(scan.entries.size(), 2);
        QCOMPARE(scan.entries[0].bytes, QByteArray("PNG"));
        QCOMPARE(scan.entries[0].name, QByteArray("a/1.png"));
        QVERIFY(!scan.entries[1].bytesSent);
    }

    // The name an entry is found by, whatever separators wrote it.
    // What the helper sends in pieces (each entry's bytes one of its own)
    // reads back as it was, whichever entries bring bytes.
    void pieces_data()
    {
        QTest::addColumn<Scan>("scan");
        QTest::newRow("no entries") << scanOf({});
        QTest::newRow("names alone") << scanOf({file(0, "1.png", "a", false), file(1, "2.png", "b", false)});
        QTest::newRow("bytes first") << scanOf({file(0, "1.png", "one"), file(1, "2.png", "b", false)});
        QTest::newRow("bytes last") << scanOf({file(0, "1.png", "a", false), file(1, "2.png", "two")});
        QTest::newRow("bytes one after another")
            << scanOf({file(0, "1.png", "one"), file(1, "2.png", "two"), file(2, "3.png", QByteArray(70000, 'c'))});
        QTest::newRow("bytes between names")
            << scanOf({file(0, "1.png", "a", false), file(1, "2.png", "two"), file(2, "3.xml", "c", false),
                       file(3, "4.png", "four"), file(4, "5.png", "e", false)});
        QTest::newRow("no bytes, sent") << scanOf({file(0, "1.png", QByteArray()), file(1, "2.png", "two")});
    }
    void pieces()
    {
        QFETCH(Scan, scan);
        // done is set so that the pieces must carry it through to read().
        scan.done = true;
        const QByteArrayList pieces = ArchiveAnswers::pieces(scan);
        // Each entry's bytes go as they are, not copied into the answer.
        for (const Entry &entry : scan.entries) {
            // Entries with no bytes, or empty ones, share nothing and are not looked for.
            if (entry.bytesSent && !entry.bytes.isEmpty())
                QVERIFY(std::any_of(pieces.cbegin(), pieces.cend(), [&](const QByteArray &piece) {
                    return piece.constData() == entry.bytes.constData();
                }));
        }
        DecodeWire::ArchivePart part;
        Scan read;
        // Joined in order, the pieces must form one answer read() accepts.
        QVERIFY(ArchiveAnswers::read(pieces.join(), part, &read));
        QCOMPARE(read.done, true);
        QCOMPARE(read.entries.size(), scan.entries.size());
        for (int i = 0; i < scan.entries.size(); ++i) {
            QCOMPARE(read.entries[i].name, scan.entries[i].name);
            QCOMPARE(read.entries[i].bytesSent, scan.entries[i].bytesSent);
            // An unsent entry reads back with empty bytes even though the scan held some.
            QCOMPARE(read.entries[i].bytes, scan.entries[i].bytesSent ? scan.entries[i].bytes : QByteArray());
        }
    }

    // The last entry's bytes, when they end the answer, keep the answer's
    // memory: a large page is not held twice while it is taken in.
    void lastBytes_data()
    {
        QTest::addColumn<Scan>("scan");
        QTest::addColumn<bool>("inPlace");
        // Large enough to be told apart from the small entries by the 1000-byte test below.
        const QByteArray page(300000, 'p');
        QTest::newRow("a page alone") << scanOf({file(0, "1.png", page)}) << true;
        QTest::newRow("pages before it") << scanOf({file(0, "1.png", "one"), file(1, "2.png", page)}) << true;
        QTest::newRow("a name after it") << scanOf({file(0, "1.png", page), file(1, "2.png", "b", false)}) << false;
    }
    void lastBytes()
    {
        QFETCH(Scan, scan);
        QFETCH(bool, inPlace);
        QByteArray answer = ArchiveAnswers::write(scan);
        // Taken before the move so that the read bytes can be compared with the answer's own
        // buffer.
        const char *memory = answer.constData();
        DecodeWire::ArchivePart part;
        Scan read;
        QVERIFY(ArchiveAnswers::read(std::move(answer), part, &read));
        QCOMPARE(read.entries.size(), scan.entries.size());
        for (int i = 0; i < scan.entries.size(); ++i)
            QCOMPARE(read.entries[i].bytes, scan.entries[i].bytesSent ? scan.entries[i].bytes : QByteArray());
        const auto large = std::find_if(read.entries.cbegin(), read.entries.cend(),
                                        [](const Entry &entry) { return entry.bytes.size() > 1000; });
        QVERIFY(large != read.entries.cend());
        // Shared only when the large page's bytes end the answer; a name after it leaves them in
        // memory of their own.
        QCOMPARE(large->bytes.constData() == memory, inPlace);
    }

    void names_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("normalised");
        // Backslashes become slashes, "./" is dropped at the start however often it repeats,
        // doubled slashes fold into one with ".png" after a slash still a name, and a trailing
        // slash is dropped.
        QTest::newRow("backslashes") << "img\\001.jpg" << "img/001.jpg";
        QTest::newRow("leading ./, twice") << "././a.png" << "a.png";
        QTest::newRow("doubled slashes") << "a//b/.png" << "a/b/.png";
        QTest::newRow("trailing slash") << "dir/" << "dir";
    }
    void names()
    {
        QFETCH(QString, written);
        // QTEST compares the result with the row's "normalised" column.
        QTEST(ArchiveAnswers::normalisedPath(written), "normalised");
    }
};

// Only byte arrays and streams are used here, so no GUI application is made.
QTEST_GUILESS_MAIN(TestComicArchiveAnswers)
#include "tst_comicarchiveanswers.moc"
