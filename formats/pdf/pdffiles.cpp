#include "pdffiles.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

namespace PdfFiles {

QString bookTitle(const QString &title, const QString &filePath)
{
    return title.isEmpty() ? QFileInfo(filePath).baseName() : title;
}

int screenFitDpi(double pointsWide, int low, int high, int fallback)
{
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        ? QGuiApplication::primaryScreen()
        : nullptr;
    const double inches = pointsWide / 72.0;
    if (!screen || screen->size().width() <= 0 || !(inches > 0))
        return fallback;
    // Bounded before rounding: a page a speck wide would ask for more dpi than an int holds.
    return qRound(qBound(double(low), screen->size().width() / inches, double(high)));
}

}
