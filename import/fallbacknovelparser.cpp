/*
 * Builds a bare book record for any file path: the title comes from the file name, the author from
 * empty input, and language and description are "--".
 */
#include "fallbacknovelparser.h"

#include "bookauthor.h"
#include "novelinfo.h"
#include "txtnovelrecord.h"

#include <QFileInfo>

FallbackNovelParser::FallbackNovelParser(QObject *parent) : NovelParser(parent) {}

NovelInfo *FallbackNovelParser::parseNovel(const QString &filePath)
{
    NovelInfo *novel = newTxtNovelRecord(filePath);
    const QString name = QFileInfo(filePath).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last extension is cut: "a.b.txt" gives "a.b", and a name without a dot is kept
    // whole.
    novel->setTitle(dot < 0 ? name : name.left(dot));
    novel->setAuthor(bookAuthor({}));
    novel->setLanguage(QStringLiteral("--"));
    novel->setDescription(QStringLiteral("--"));
    return novel;
}
