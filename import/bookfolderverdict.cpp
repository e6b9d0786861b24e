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

// Four lines: the identity, the cause, the refused pages, and the pages
// refused for their work as "page:milliseconds"; a file of an earlier
// version has the first three.
bool readVerdict(const QString &file, const QByteArray &identity, PdfAnswers::Verdict *verdict)
{
    const QString stored = verdictFile(file);
    QByteArray bytes;
    if (identity.isEmpty() || stored.isEmpty() || !readSmallFile(stored, 1 << 20, &bytes))
        return false;
    const QList<QByteArray> lines = bytes.split('\n');
    if ((lines.size() != 4 && lines.size() != 5) || lines.at(0) != identity || !lines.last().isEmpty())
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
    const QList<QByteArray> costly = lines.size() == 5 ? lines.at(3).split(' ') : QList<QByteArray>();
    for (const QByteArray &entry : costly) {
        if (entry.isEmpty() && costly.size() == 1)
            break;
        const int colon = entry.indexOf(':');
        bool pageOk = false, cpuOk = false;
        const int page = entry.left(colon).toInt(&pageOk);
        const int cpu = entry.mid(colon + 1).toInt(&cpuOk);
        if (colon < 0 || !pageOk || !cpuOk || page < 0 || page >= PdfAnswers::kMaxPages || cpu <= 0
            || (!read.costlyPages.isEmpty() && page <= read.costlyPages.lastKey()))
            return false;
        read.costlyPages.insert(page, cpu);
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
    QByteArray costly;
    for (auto it = verdict.costlyPages.cbegin(); it != verdict.costlyPages.cend(); ++it)
        costly += QByteArray::number(it.key()) + ':' + QByteArray::number(it.value()) + ' ';
    return Paths::writeFile(stored, identity + '\n' + verdict.cause.toUtf8() + '\n' + pages.trimmed() + '\n'
                                        + costly.trimmed() + '\n');
}

}
