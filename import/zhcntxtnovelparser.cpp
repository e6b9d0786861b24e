/*
 * Builds a NovelInfo for a Chinese plain-text book from its file name and the first 2000 bytes of
 * its contents. The file name without its last extension is matched against ordered patterns, and
 * the first match supplies a title and possibly an author. The decoded head is then searched for
 * title, author and description lines, each of which overrides the name's value only when
 * non-empty. A missing title falls back to the base name, the author is passed through bookAuthor,
 * the 《 》 brackets are removed from the title, and a missing description falls back to the author.
 */
#include "zhcntxtnovelparser.h"

#include "bookauthor.h"
#include "logmanager.h"
#include "novelinfo.h"
#include "textdetect.h"
#include "txtnovelrecord.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QVector>

namespace {

// One file-name pattern and the capture groups that hold its title and author; the order differs
// by pattern, so in the bracketed form the bracket holds the author and the following word the
// title.
struct NamePattern
{
    QRegularExpression expression;
    int titleGroup;
    int authorGroup; // 0: the pattern gives no author
};

const QVector<NamePattern> &fileNamePatterns()
{
    // Tried in order and only the first match is used, so the bracketed-title forms with an author
    // come before the bare 《》 form; in the last, loosest dash form the text before the dash is the
    // author.
    static const QVector<NamePattern> patterns = {
        {QRegularExpression(QString::fromUtf8(R"re(《(.+?)》\s*[作著][者]?[：:]\s*(.+))re")), 1, 2},
        {QRegularExpression(QString::fromUtf8(R"re(《(.+?)》\s*[-—–]\s*(.+))re")), 1, 2},
        {QRegularExpression(QString::fromUtf8(R"re(《(.+?)》\s*(.+?)\s*[作著]$)re")), 1, 2},
        {QRegularExpression(QString::fromUtf8(R"re(《(.+?)》)re")), 1, 0},
        {QRegularExpression(QString::fromUtf8(R"re(\[(.+?)\]\s*(\S+))re")), 2, 1},
        {QRegularExpression(QString::fromUtf8(R"re((\S+?)\s+[bB][yY]\s+(.+))re")), 1, 2},
        {QRegularExpression(QString::fromUtf8(R"re((\S+?)\s*[-—–]\s*(.+))re")), 2, 1},
    };
    return patterns;
}

const QVector<QRegularExpression> &headTitlePatterns()
{
    // The first matching pattern wins, so a labelled title line beats a head that merely opens
    // with a bracketed name; the second is anchored at the start of the whole head.
    static const QVector<QRegularExpression> patterns = {
        QRegularExpression(QString::fromUtf8(R"re(书名[：:]\s*(.+))re")),
        QRegularExpression(QString::fromUtf8(R"re(^《(.+?)》)re")),
    };
    return patterns;
}

const QRegularExpression &headAuthorPattern()
{
    // Line by line: the author line may be any line of the head.
    static const QRegularExpression pattern(
        QString::fromUtf8(R"re([作著]\s*[者]?[：:]\s*(.+?)(?:\s*[作著])?$)re"),
        QRegularExpression::MultilineOption);
    return pattern;
}

const QRegularExpression &headDescriptionPattern()
{
    // The description is only the rest of its own line, since . stops at a newline here.
    static const QRegularExpression pattern(
        QString::fromUtf8(R"re((?:简\s*介|文\s*案|内\s*容\s*简\s*介)[：:]\s*(.+))re"));
    return pattern;
}

bool isSentenceEnd(QChar c)
{
    const ushort u = c.unicode();
    // Full-width and ASCII full stop, exclamation mark and question mark.
    return u == 0x3002 || u == 0xFF01 || u == 0xFF1F || u == '.' || u == '!' || u == '?';
}

// Trimmed, with one trailing 著 ("written by") taken off.
QString cleanAuthor(const QString &raw)
{
    QString author = raw.trimmed();
    if (author.endsWith(QChar(0x8457)))
        author = author.left(author.size() - 1).trimmed();
    return author;
}

}

ZhCnTxtNovelParser::ZhCnTxtNovelParser(QObject *parent) : NovelParser(parent) {}

NovelInfo *ZhCnTxtNovelParser::parseNovel(const QString &filePath)
{
    const QFileInfo info(filePath);
    NovelInfo *novel = newTxtNovelRecord(filePath);
    novel->setLanguage(QStringLiteral("zh_CN"));

    QString baseName = info.fileName();
    const int dot = baseName.lastIndexOf(QLatin1Char('.'));
    // dot > 0 keeps a name whose only dot is its first character whole.
    if (dot > 0)
        baseName = baseName.left(dot);

    QString title;
    QString author;
    QString description;

    for (const NamePattern &row : fileNamePatterns()) {
        const QRegularExpressionMatch match = row.expression.match(baseName);
        if (!match.hasMatch())
            continue;
        const QString t = match.captured(row.titleGroup).trimmed();
        if (!t.isEmpty())
            title = t;
        if (row.authorGroup > 0) {
            const QString a = cleanAuthor(match.captured(row.authorGroup));
            if (!a.isEmpty())
                author = a;
        }
        // Stops at the first matching pattern even when its title capture trims to empty.
        break;
    }

    QFile file(filePath);
    if (info.isFile() && file.open(QIODevice::ReadOnly)) {
        // Only the head is read; title, author and description lines further in are not seen.
        const QByteArray bytes = file.read(qMin<qint64>(file.size(), 2000));
        file.close();
        QString head = TextDetect::decodeText(bytes);
        // The patterns see lines ended by LF alone, as CRLF and lone CR books end them too.
        head.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        if (!head.isEmpty()) {
            QString headTitle;
            for (const QRegularExpression &pattern : headTitlePatterns()) {
                const QRegularExpressionMatch match = pattern.match(head);
                if (match.hasMatch()) {
                    headTitle = match.captured(1).trimmed();
                    break;
                }
            }

            QString headAuthor;
            const QRegularExpressionMatch authorMatch = headAuthorPattern().match(head);
            if (authorMatch.hasMatch())
                headAuthor = cleanAuthor(authorMatch.captured(1));

            QString desc;
            const QRegularExpressionMatch descMatch = headDescriptionPattern().match(head);
            if (descMatch.hasMatch()) {
                desc = descMatch.captured(1).trimmed();
                // Example: a 150-character description whose last stop among the first 101
                // characters is at index 80 gives cut 81, keeping the stop; with no stop from
                // index 51 to 100, 100 characters are kept.
                if (desc.size() > 100) {
                    // Cut at the last sentence end between 52 and 101 (1-based).
                    int cut = 100;
                    for (int p = 101; p >= 52 && cut == 100; --p) {
                        if (isSentenceEnd(desc.at(p - 1)))
                            cut = p;
                    }
                    desc = desc.left(cut);
                }
            }

            // Values found in the head replace those from the file name, each only when non-empty.
            if (!headTitle.isEmpty())
                title = headTitle;
            if (!headAuthor.isEmpty())
                author = headAuthor;
            if (!desc.isEmpty())
                description = desc;
        }
    }

    if (title.isEmpty())
        title = baseName;
    // The author, empty or not, goes through bookAuthor as a one-element list.
    author = bookAuthor({author});
    // Removes every 《 and 》, whether the title came from the name, the head or the base name.
    title.remove(QChar(0x300A)).remove(QChar(0x300B));

    novel->setTitle(title);
    novel->setAuthor(author);
    // With no description found, the author is stored in its place.
    novel->setDescription(description.isEmpty() ? author : description);
    QLOG_INFO().noquote() << "[ZhCnTxtNovelParser] 元信息:" << title << "/" << author;
    return novel;
}
