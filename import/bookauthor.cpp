/*
 * Builds a book's shown author from its name list, skipping blank names and "Unknown".
 */
#include "bookauthor.h"

QString bookAuthor(const QStringList &names)
{
    QStringList given;
    for (const QString &name : names) {
        const QString trimmed = name.trimmed();
        // The check is case-sensitive and made after trimming, so " Unknown " is dropped but
        // "unknown" is kept.
        if (!trimmed.isEmpty() && trimmed != QLatin1String("Unknown"))
            given.append(name);
    }
    return given.isEmpty() ? QStringLiteral("未知作者") : given.join(QStringLiteral(", "));
}
