#include "decodeserviceinternal.h"

#include <limits>

namespace DecodeService {
namespace Internal {

// The helper's pixels, when its header is exactly what the request allows.
bool acceptable(const Request &request, const Answer &answer, const QSize &natural)
{
    // Only a value the enums name is ever read as one.
    if (!knownOutcome(answer.outcome) || !knownImageFormat(answer.imageFormat))
        return false;
    if (answer.pages < 0 || (!withBook(request.kind) && (answer.pages != 0 || answer.openedMs != -1)))
        return false;
    // Bytes come only of a kind answered in them, once done, and never with pixels.
    if (answer.payload < 0 || answer.payload > payloadBound(request.kind)
        || (answer.payload > 0 && (!withPayload(request.kind) || answer.outcome != Outcome::Done)))
        return false;
    if (withPayload(request.kind))
        return answer.width == 0 && answer.height == 0 && !answer.shared
            && (answer.outcome != Outcome::Done || answer.payload > 0);
    if (answer.outcome != Outcome::Done)
        return answer.width == 0 && answer.height == 0 && !answer.shared;
    if (answer.shared != 0 && answer.shared != kOwnRows && answer.shared != kLentRows)
        return false;
    const bool pixels = answer.width != 0 || answer.height != 0 || answer.shared;
    if (request.policy.fit == Fit::SizeOnly)
        return !pixels;
    const QSize size(answer.width, answer.height);
    const QImage::Format format = QImage::Format(answer.imageFormat);
    if (request.kind == Kind::PdfPage) {
        // A part of a page sized by the program comes at exactly that size;
        // a whole page at the book's dpi is sized by poppler, within the bound.
        const PdfPart &pdf = request.pdf;
        const QSize bound = pdfAnswerBound(pdf, natural);
        return pixels && withinBudget(bound, request.policy.maxPixels) && size.width() > 0 && size.height() > 0
            && size.width() <= bound.width() && size.height() <= bound.height()
            && (pdf.whole.isEmpty() || size == bound)
            && (pdf.whole.isEmpty() || natural == pdf.whole) && answerFormat(format)
            && answer.bytesPerLine == rowBytes(answer.width, format);
    }
    // A raster's reader allocates its natural size; a drawing is drawn at the size asked.
    const QSize counted = request.kind == Kind::Drawing ? target(natural, request.policy) : natural;
    return pixels && natural.width() > 0 && natural.height() > 0 && withinBudget(counted, request.policy.maxPixels)
        && size == answerSize(natural, request.policy) && !size.isEmpty()
        && (request.kind == Kind::Drawing ? format == kDrawnFormat : answerFormat(format))
        && answer.bytesPerLine == rowBytes(answer.width, format)
        && qint64(answer.bytesPerLine) * answer.height <= std::numeric_limits<int>::max();
}

}
}
