/*
 * Holds the stateless arithmetic and checks that both ends of the helper's socket share. It rounds
 * floating sizes into ints and works out the size a picture is scaled to, or at most answered at
 * for a PDF page. It validates the enum values and formats read from an answer, counts QImage row
 * bytes, and packs format names into fixed fields. answerSize defers to drawnPart for Fit::Drawn
 * and to target otherwise.
 */
#include "decodewire.h"

#include <climits>
#include <cmath>

namespace DecodeWire {

int pixelsOf(double value)
{
    if (std::isnan(value))
        return 0;
    // Halves round up: 2.5 gives 3, -2.5 gives -2.
    const double rounded = std::floor(value + 0.5);
    // Converting an out-of-range double to int is undefined, so both ends are clamped first.
    if (rounded >= double(INT_MAX))
        return INT_MAX;
    if (rounded <= double(INT_MIN))
        return INT_MIN;
    return int(rounded);
}

QSize oneLarger(const QSize &size)
{
    // The addition is in double, so a side of INT_MAX gives INT_MAX again instead of wrapping.
    return QSize(pixelsOf(size.width() + 1.0), pixelsOf(size.height() + 1.0));
}

QSize target(const QSize &natural, const Policy &policy)
{
    switch (policy.fit) {
    case Fit::SizeOnly:
        return QSize();
    case Fit::Natural:
        return natural;
    case Fit::Drawn:
        return policy.drawn;
    case Fit::Box:
        break;
    }
    if (natural.isEmpty())
        return QSize();
    // Over twice as high as wide, in 64 bits: a side may be near 2^31.
    if (policy.stripWidth > 0 && qint64(natural.height()) > 2 * qint64(natural.width()))
        return natural.scaled(QSize(policy.stripWidth, natural.height()), Qt::KeepAspectRatio);
    // Natural 800x600 in a 1000x1000 box with enlarge off stays 800x600; a strip 500x2000 with
    // stripWidth 300 became 300x1200 above.
    if (!policy.enlarge && natural.width() <= policy.box.width() && natural.height() <= policy.box.height())
        return natural;
    // A side that scales to nothing leaves no picture.
    const QSize scaled = natural.scaled(policy.box, Qt::KeepAspectRatio);
    return scaled.isEmpty() ? QSize() : scaled;
}

QRect drawnPart(const Policy &policy)
{
    const QRect whole(QPoint(0, 0), policy.drawn);
    // A visible part reaching past the drawn picture is clipped to it; one wholly outside gives an
    // empty rectangle.
    return policy.visible.isEmpty() ? whole : policy.visible & whole;
}

QSize answerSize(const QSize &natural, const Policy &policy)
{
    if (policy.fit == Fit::Drawn)
        return drawnPart(policy).size();
    return target(natural, policy);
}

QSize pdfAnswerBound(const PdfPart &pdf, const QSize &natural)
{
    if (natural.isEmpty())
        return QSize();
    if (!pdf.whole.isEmpty())
        return (pdf.part & QRect(QPoint(0, 0), pdf.whole)).size();
    // Poppler rounds the page's size its own way: a pixel more is allowed.
    QSize size = natural;
    // Natural 2000x1000 with longestSide 1000 scales to 1000x500, grows to 1001x501 and is bounded
    // to 1000x501.
    if (pdf.longestSide > 0 && qMax(natural.width(), natural.height()) > pdf.longestSide)
        size = natural.scaled(pdf.longestSide, pdf.longestSide, Qt::KeepAspectRatio);
    size = oneLarger(size);
    return pdf.longestSide > 0 ? size.boundedTo(QSize(pdf.longestSide, pdf.longestSide)) : size;
}

bool answerFormat(QImage::Format format)
{
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
        || format == QImage::Format_ARGB32_Premultiplied || format == QImage::Format_Grayscale8;
}

bool knownImageFormat(qint32 value)
{
    return value >= 0 && value < QImage::NImageFormats;
}

bool knownOutcome(Outcome outcome)
{
    return outcome == Outcome::Done || outcome == Outcome::Unreadable || outcome == Outcome::SizeRefused;
}

bool knownGuard(Guard guard)
{
    return guard == Guard::Applied || guard == Guard::Unavailable || guard == Guard::Failed;
}

qint64 rowBytes(int width, QImage::Format format)
{
    // No width is less than none: a negative one is shifted nowhere.
    const qint64 bits = qint64(qMax(0, width)) * (format == QImage::Format_Grayscale8 ? 8 : 32);
    // Rows start on four-byte boundaries.
    return ((bits + 31) >> 5) << 2;
}

void putName(char (&field)[16], const QByteArray &name)
{
    memset(field, 0, sizeof field);
    // At most 15 bytes are copied, so the last byte stays zero.
    memcpy(field, name.constData(), size_t(qMin(name.size(), int(sizeof field) - 1)));
}

QByteArray takeName(const char (&field)[16])
{
    const QByteArray name(field, int(qstrnlen(field, sizeof field)));
    // A field with no zero byte measures 16 and is refused.
    if (name.size() >= int(sizeof field))
        return QByteArray();
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return QByteArray();
    }
    return name;
}

}
