#include "bookfolder.h"

#include "paths.h"

#include <QDir>
#include <QFileInfo>

namespace BookFolder {

namespace {

// Beside a file of the library's own folder; empty for any other.
QString verdictFile(const QString &file)
{
    const QString inside = QDir(Paths::dataLocation()).absolutePath() + QLatin1Char('/');
    const QString path = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
    return path.startsWith(inside) ? path + QLatin1String(".check") : QString();
}

} // namespace

// Three lines: the identity, the cause, the refused pages.
bool readVerdict(const QString &file, const QByteArray &identity, PdfAnswers::Verdict *verdict)
{
    const QString stored = verdictFile(file);
    QByteArray bytes;
    if (identity.isEmpty() || stored.isEmpty() || !readSmallFile(stored, 1 << 20, &bytes))
        return false;
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() != 4 || lines.at(0) != identity || !lines.at(3).isEmpty())
        return false;
    PdfAnswers::Verdict read;
    read.cause = QString::fromUtf8(lines.at(1));
    for (const QByteArray &page : lines.at(2).split(' ')) {
        bool ok = false;
        const int index = page.toInt(&ok);
        // Ascending, each once, as the check gives them.
        if (!page.isEmpty() && (!ok || index < 0 || (!read.refusedPages.isEmpty() && index <= read.refusedPages.last())))
            return false;
        if (ok)
            read.refusedPages.append(index);
    }
    *verdict = read;
    return true;
}

bool writeVerdict(const QString &file, const QByteArray &identity, const PdfAnswers::Verdict &verdict)
{
    const QString stored = verdictFile(file);
    if (identity.isEmpty() || stored.isEmpty() || verdict.cause.contains(QLatin1Char('\n')))
        return false;
    // The file is written, never what a link in its place points to.
    if (kindOf(stored) != Kind::File && kindOf(stored) != Kind::Missing && !removeEntry(stored))
        return false;
    QByteArray pages;
    for (const int page : verdict.refusedPages)
        pages += QByteArray::number(page) + ' ';
    return Paths::writeFile(stored, identity + '\n' + verdict.cause.toUtf8() + '\n' + pages.trimmed() + '\n');
}

}
