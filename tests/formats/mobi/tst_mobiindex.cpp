/*
 * Checks MobiParser on KF8 index data: readIndex turns INDX records built by the fixture's
 * indexGroup and cncxRecord into a MobiIndexTable or an error text, assembleMainFlow splices
 * fragments into their skeletons to give the parts of the text flow, and readNcx turns skeleton,
 * fragment and NCX tables into navigation entries. Each data-driven test compares one string per
 * row: render flattens a table, joined parts stand for assembly and "title@part:offset" for
 * navigation, and an error text replaces the result whenever a call fails. The skeletons and
 * fragments helpers build tables straight from rows of numbers, so assembly and navigation run
 * without INDX bytes, and mobiNcxShape supplies tables sized by the caller for the size tests.
 */
#include "mobifixture.h"
#include "mobiparser.h"
#include "mobishapes.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace MobiFixture;
// Lets MobiIndexTable serve as a column type in the assemble rows.
Q_DECLARE_METATYPE(MobiIndexTable)

// INDX decoding, KF8 part assembly and navigation.
class TestMobiIndex : public QObject
{
    Q_OBJECT

private:
    // Entries and strings as "label:tag=v,v;...|...#key=string".
    static QString render(const MobiIndexTable &t)
    {
        QStringList entries;
        for (const MobiIndexEntry &e : t.entries) {
            QString text = QString::fromLatin1(e.label) + ':';
            for (auto it = e.tags.begin(); it != e.tags.end(); ++it) {
                QStringList values;
                for (quint32 v : it.value())
                    values << QString::number(v);
                text += QString::number(it.key()) + '=' + values.join(',') + ';';
            }
            entries << text;
        }
        for (auto it = t.cncx.begin(); it != t.cncx.end(); ++it)
            entries << QString::number(it.key()) + '=' + it.value();
        return entries.join('|');
    }

    // Each row becomes an entry labelled SKEL whose tag 1 holds the fragment count and tag 6 the
    // start and length in the flow.
    static MobiIndexTable skeletons(const QVector<QVector<quint32>> &rows) // count, start, length
    {
        MobiIndexTable t;
        for (const auto &r : rows)
            t.entries.append({"SKEL", {{1, {r[0]}}, {6, {r[1], r[2]}}}});
        return t;
    }

    // The label is the insertion position written in decimal; tag 3 names the skeleton, the second
    // value of tag 6 gives the length, and tag 2 points at CNCX key 0, whose aid string every
    // table built here carries.
    static MobiIndexTable fragments(const QVector<QVector<quint32>> &rows) // insert, skeleton, length
    {
        MobiIndexTable t;
        t.cncx.insert(0, "aid");
        for (const auto &r : rows)
            t.entries.append({QByteArray::number(r[0]), {{2, {0}}, {3, {r[1]}}, {4, {0}}, {6, {0, r[2]}}}});
        return t;
    }

private slots:
    void readIndex_data()
    {
        QTest::addColumn<QList<QByteArray>>("records");
        QTest::addColumn<quint32>("encoding");
        QTest::addColumn<QString>("result");
        const QVector<IndexTag> one{{1, 1, 0x01, 0}, {0, 0, 0, 1}};
        // Every row here but two wraps one entry named e in an index group; the result is the
        // rendered table on success, otherwise the parser's error text.
        const auto group = [](const QVector<IndexTag> &tags, const QByteArray &bytes, const QList<QByteArray> &cncx = {}) {
            return indexGroup(tags, 1, {{"e", bytes}}, cncx);
        };
        QTest::newRow("one value") << group(one, "\x01\x85") << 65001u << "e:1=5;";
        // Zero bytes after the values count as padding and read as nothing, while any other
        // leftover byte fails the entry, as the next row shows.
        QTest::newRow("zero padding") << group(one, QByteArray("\x01\x85\0\0", 4)) << 65001u << "e:1=5;";
        QTest::newRow("data after values") << group(one, "\x01\x85\x01") << 65001u << "INDX 条目存在未解析数据";
        QTest::newRow("six-byte number") << group(one, QByteArray("\x01\0\0\0\0\0\x81", 7)) << 65001u << "TAGX 标签值无效";
        QTest::newRow("mask 0x0C, bits 0x08") << group({{1, 1, 0x0C, 0}, {0, 0, 0, 1}}, "\x08\x81\x82") << 65001u << "e:1=1,2;";
        QTest::newRow("value block") << group({{1, 1, 0x03, 0}, {0, 0, 0, 1}}, "\x03\x82\x81\x82") << 65001u << "e:1=1,2;";
        // Block lengths of every tag come first, then the values in tag order.
        QTest::newRow("two value blocks") << group({{1, 1, 0x03, 0}, {2, 1, 0x0C, 0}, {3, 1, 0x10, 0}, {0, 0, 0, 1}},
                                                   "\x1F\x82\x81\x81\x82\x83\x84")
                                          << 65001u << "e:1=1,2;2=3;3=4;";
        QTest::newRow("block past entry") << group({{1, 1, 0x03, 0}, {0, 0, 0, 1}}, "\x03\x85\x81") << 65001u << "TAGX 值块长度无效";
        QTest::newRow("block not whole pairs") << group({{1, 2, 0x03, 0}, {0, 0, 0, 1}}, "\x03\x81\x81") << 65001u << "TAGX 值块数量无效";
        QTest::newRow("control byte index") << group({{1, 1, 1, 0}, {0, 0, 0, 1}, {2, 1, 1, 0}}, "\x01\x81") << 65001u << "TAGX 控制字节索引越界";
        QTest::newRow("encoding 1200") << QList<QByteArray>{"x"} << 1200u << "INDX 文本编码不受支持";
        // Both entries are built well, then the second IDXT offset (two bytes at idxt + 6) is
        // overwritten with the first (at idxt + 4), so two entries start at one place.
        QList<QByteArray> sameOffsets = indexGroup(one, 1, {{"a", "\x01\x81"}, {"b", "\x01\x82"}});
        const int idxt = sameOffsets[1].indexOf("IDXT");
        sameOffsets[1].replace(idxt + 6, 2, sameOffsets[1].mid(idxt + 4, 2));
        QTest::newRow("IDXT offsets equal") << sameOffsets << 65001u << "IDXT 条目偏移无效";
        // A CNCX key is the CNCX record's index times 65536 plus the string's offset in that
        // record, so the second record's strings come out at 65536 and 65543; the string of two
        // spaces is kept as it is.
        const QByteArray second = cncxRecord({"夜雨", "  "}) + QByteArray(3, '\0');
        QTest::newRow("CNCX strings") << group(one, "\x01\x81", {QByteArray(9, '\0'), second}) << 65001u
                                      << "e:1=1;|65536=夜雨|65543=  ";
        QTest::newRow("CNCX string past end") << group(one, "\x01\x81", {"\x85" "ab"}) << 65001u << "CNCX 字符串记录无效";
    }
    void readIndex()
    {
        QFETCH(QList<QByteArray>, records);
        QFETCH(quint32, encoding);
        MobiIndexTable table;
        QString error;
        const bool ok = MobiParser::readIndex(records, encoding, &table, &error);
        // One check covers both outcomes: the result column holds either the rendered table or the
        // expected error.
        QTEST(ok ? render(table) : error, "result");
        // On success the table must report having used every record it was given.
        if (ok)
            QCOMPARE(table.recordsUsed, records.size());
    }

    // With the flow 0123456789abcdefghijKLMNOPQR, "two fragments" takes a 20-byte skeleton; KLMNO,
    // read from byte 20, goes in at 10 and gives 0123456789KLMNOabcdefghij, then PQR goes in at
    // 15, right after KLMNO. Fragments take flow bytes in order after their skeleton.
    void assemble_data()
    {
        QTest::addColumn<MobiIndexTable>("skel");
        QTest::addColumn<MobiIndexTable>("frag");
        QTest::addColumn<QString>("result");
        QTest::newRow("two fragments") << skeletons({{2, 0, 20}}) << fragments({{10, 0, 5}, {15, 0, 3}})
                                       << "0123456789KLMNOPQRabcdefghij";
        // Here KLMNO goes in at 15 first, then PQR at 10 falls before it:
        // 0123456789abcdeKLMNOfghij becomes 0123456789PQRabcdeKLMNOfghij.
        QTest::newRow("second goes before the first") << skeletons({{2, 0, 20}}) << fragments({{15, 0, 5}, {10, 0, 3}})
                                                      << "0123456789PQRabcdeKLMNOfghij";
        // The second skeleton starts at 15, after the first part's ten bytes and its five-byte
        // fragment.
        QTest::newRow("two parts") << skeletons({{1, 0, 10}, {0, 15, 13}}) << fragments({{5, 0, 5}})
                                   << "01234abcde56789|fghijKLMNOPQR";
        QTest::newRow("no fragments") << skeletons({{0, 0, 28}}) << fragments({}) << "0123456789abcdefghijKLMNOPQR";
        QTest::newRow("other skeleton") << skeletons({{1, 0, 20}}) << fragments({{10, 1, 5}}) << "KF8 FRAG 正文范围无效";
        QTest::newRow("3 declared, 4 given") << skeletons({{3, 0, 20}}) << fragments({{1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}})
                                             << "KF8 FRAG 条目数量不匹配";
        QTest::newRow("3 declared, 2 given") << skeletons({{3, 0, 20}}) << fragments({{1, 0, 1}, {1, 0, 1}}) << "KF8 FRAG 条目数量不足";
        // Position 21 lies past the end of a 20-byte part.
        QTest::newRow("insertion past part") << skeletons({{1, 0, 20}}) << fragments({{21, 0, 1}}) << "KF8 FRAG 插入位置无效";
        // Start 20 plus length 9 reaches byte 29 of a 28-byte flow.
        QTest::newRow("skeleton past flow") << skeletons({{0, 20, 9}}) << fragments({}) << "KF8 骨架正文范围无效";
        MobiIndexTable letters = fragments({{1, 0, 1}});
        letters.entries[0].label = "12a";
        QTest::newRow("label 12a") << skeletons({{1, 0, 20}}) << letters << "KF8 FRAG 条目无效";
        // 4294967296 is 2^32, one more than 32 bits hold.
        letters.entries[0].label = "4294967296";
        QTest::newRow("label past 32 bits") << skeletons({{1, 0, 20}}) << letters << "KF8 FRAG 条目无效";
        letters.entries[0].label = "1";
        // With no CNCX strings, key 0 names no aid.
        letters.cncx.clear();
        QTest::newRow("aid missing") << skeletons({{1, 0, 20}}) << letters << "KF8 FRAG aid 无效";
        MobiIndexTable tooMany;
        // One more than a million entries, all default.
        tooMany.entries.resize(1000001);
        QTest::newRow("over a million fragments") << skeletons({{0, 0, 20}}) << tooMany << "KF8 FRAG 条目过多";
    }
    void assemble()
    {
        QFETCH(MobiIndexTable, skel);
        QFETCH(MobiIndexTable, frag);
        QList<QByteArray> parts;
        QString error;
        const bool ok = MobiParser::assembleMainFlow("0123456789abcdefghijKLMNOPQR", skel, frag, &parts, &error);
        QTEST(ok ? QString::fromLatin1(parts.join('|')) : error, "result");
    }

    // Insertion points in any order give what inserting one by one gives.
    void assembleMatchesPlainInsertion()
    {
        // A fixed seed makes the 200 rounds the same on each run.
        QRandomGenerator random(34);
        for (int round = 0; round < 200; ++round) {
            // Each round's flow is a random number's decimal digits written eight times; the
            // skeleton takes at most nine bytes from a start below 5.
            const QByteArray flow = QByteArray::number(random.generate64()).repeated(8);
            const quint32 start = random.bounded(5);
            const quint32 length = random.bounded(10);
            QByteArray expected = flow.mid(int(start), int(length));
            QVector<QVector<quint32>> rows;
            quint32 pos = start + length;
            while (pos < quint32(flow.size()) && rows.size() < 12) {
                // A fragment takes the next 0 to 6 bytes of the flow, never past its end, and goes
                // at a random point of the text built so far; its row stores that point counted
                // from the flow's start, hence start + at.
                const quint32 size = random.bounded(std::min<quint32>(6, quint32(flow.size()) - pos) + 1);
                const quint32 at = random.bounded(quint32(expected.size()) + 1);
                expected.insert(int(at), flow.mid(int(pos), int(size)));
                rows.append({start + at, 0, size});
                pos += size;
            }
            QList<QByteArray> parts;
            // Rows go in the order they were made, each inserted into the text the earlier ones
            // left, so the single part must equal expected.
            QVERIFY(MobiParser::assembleMainFlow(flow, skeletons({{quint32(rows.size()), start, length}}),
                                                 fragments(rows), &parts));
            QCOMPARE(parts.value(0), expected);
        }
    }

    // Fragment 0 sits at 5 in part 0 and fragment 1 at 105, which is 5 into part 1, so an entry's
    // offset is 5 plus its own.
    void ncx_data()
    {
        QTest::addColumn<QVector<QVector<quint32>>>("targets"); // title key, fragment, offset
        QTest::addColumn<QString>("result");
        // {0, 0, 2} gives A@0:7 with " A " trimmed, and {2, 1, 3} gives C@1:8; B at 0:7 comes
        // after A at the same target and is dropped, and results come in document order. In the
        // next row only {1, 1, 1} survives, as B@1:6.
        QTest::newRow("document order, first of equal targets")
            << QVector<QVector<quint32>>{{2, 1, 3}, {0, 0, 2}, {1, 0, 2}, {0, 1, 0}} << "A@0:7|A@1:5|C@1:8";
        // A damaged entry goes alone.
        QTest::newRow("title of spaces, no such fragment, no such title")
            << QVector<QVector<quint32>>{{3, 0, 0}, {0, 2, 0}, {1, 1, 1}, {9, 0, 0}} << "B@1:6";
        // Parent (fourth value) before its own title; one listed after its child is none.
        QTest::newRow("nested titles")
            << QVector<QVector<quint32>>{{0, 0, 0}, {1, 0, 1, 0}, {2, 1, 0, 1}, {1, 1, 2, 4}, {0, 1, 1, 3}}
            << "A@0:5|A - B@0:6|A - B - C@1:5|B - A@1:6|B@1:7";
    }
    void ncx()
    {
        QFETCH(QVector<QVector<quint32>>, targets);
        MobiIndexTable ncx;
        ncx.cncx = {{0, " A "}, {1, "B"}, {2, "C"}, {3, "   "}};
        // Tag 21 gets the fourth value when a row has one: in "nested titles" {1, 1, 2, 4} names
        // entry 4, listed after it, so it stays plain B@1:7, while entry 4 takes entry 3 as its
        // parent and reads B - A@1:6.
        for (const auto &t : targets)
            ncx.entries.append({"n", {{3, {t[0]}}, {6, {t[1], t[2]}}, {21, t.mid(3)}}});
        // Fragments at 5 (part 0) and 105 (part 1, which starts at 100).
        QList<Kf8NavEntry> navigation;
        QString error;
        QStringList found;
        if (MobiParser::readNcx(skeletons({{1, 0, 5}, {1, 100, 5}}), fragments({{5, 0, 1}, {105, 1, 1}}), ncx,
                                &navigation, &error)) {
            for (const Kf8NavEntry &n : navigation)
                found << QString("%1@%2:%3").arg(n.title).arg(n.partIndex).arg(n.offset);
        }
        // Any error replaces the result, so rows expecting a list also expect no error.
        QTEST(error.isEmpty() ? found.join('|') : error, "result");
    }

    // Tables the book sizes: every entry kept, a nested title made of its
    // nearest 32 parents and cut to 500 characters, however long its label.
    void ncxShapes_data()
    {
        QTest::addColumn<bool>("hostile");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("deepest");   // the entry after the chain
        QTest::addColumn<QString>("last");
        // The chain runs P0 to P39, so the 32 nearest parents of the entries under it are P8 to
        // P39.
        QStringList parents;
        for (int i = 8; i < MobiShapeChain; ++i)
            parents << QStringLiteral("P%1").arg(i);
        // The label is written as word, a line break and two spaces, again and again, yet it reads
        // as words with single spaces and nothing trailing: runs of white space collapse and the
        // ends are trimmed.
        const QString label = QStringLiteral("word ").repeated(MobiShapeLabel / 7).trimmed();
        const QString leaf = (parents.join(" - ") + " - " + label).left(500);
        // In the flat table, index 40 is simply E40.
        QTest::newRow("flat, 20000 entries") << false << 20000 << 20000 << "E0" << "E40" << "E19999";
        // The hostile table lists its 40 chain entries first, so 20000 leaves make 20040 entries,
        // P0 comes first and index 40 is the first leaf.
        QTest::newRow("one long label under a 40-deep chain, 20000 entries")
            << true << 20000 << 20040 << "P0" << leaf << leaf;
    }
    void ncxShapes()
    {
        QFETCH(bool, hostile);
        QFETCH(int, size);
        const MobiNcxShape shape = mobiNcxShape(size, hostile);
        QList<Kf8NavEntry> navigation;
        QString error;
        QVERIFY2(MobiParser::readNcx(shape.skeletons, shape.fragments, shape.ncx, &navigation, &error),
                 qPrintable(error));
        QTEST(navigation.size(), "count");
        QTEST(navigation.first().title, "first");
        // Index MobiShapeChain is the first entry after the chain in the hostile table.
        QTEST(navigation.at(MobiShapeChain).title, "deepest");
        QTEST(navigation.last().title, "last");
    }
};

QTEST_GUILESS_MAIN(TestMobiIndex)
#include "tst_mobiindex.moc"
