#pragma once

#include "decodeservice.h"
#include "pdfanswers.h"

#include <QByteArray>
#include <QString>

// The program's one way to a PDF book, for the import and the page loader
// alike: poppler reads the book in the decoding helper only. Every request
// goes with the verdict of the check on the file as it is now (BookIdentity):
// held for the session, or kept beside a library copy (BookFolder), else
// asked of the helper in a request of its own first and kept. What the
// verdict refuses is refused here and nowhere else: a book that names files
// outside itself is never read, a page that draws an image past the pixel
// bound never drawn. Any thread.
namespace PdfClient {

enum class Verdict {
    // Held: the book may be read, but for its refused pages.
    Held,
    // The book names files outside itself (the check's cause is logged).
    Refused,
    // Poppler cannot open it, or it is no plain file.
    Unreadable,
    // The check went past the helper's budget, or the book's.
    OverBudget,
    // The helper died on it in two helpers.
    Failed,
    // No helper could make it now.
    Unavailable,
};

// The verdict on the file at path as it is now, made by the helper when none
// is held; *book is the key its requests go under.
Verdict verdict(const QString &path, PdfAnswers::Verdict *verdict = nullptr, quint64 *book = nullptr);

// The verdict held on the file at path as it is now, from this session or
// kept beside a library copy; no request is made.
bool heldVerdict(const QString &path, PdfAnswers::Verdict *verdict);

// A part of a page, as DecodeService::drawPdfPage draws it, on the book's
// verdict: Unreadable for a refused book, SizeRefused for a refused page.
DecodeService::Result draw(const QString &path, DecodeWire::PdfPart pdf, const DecodeWire::Policy &policy);

// A request answered in bytes about the book (its facts, a page's text or
// words), on its verdict.
DecodeService::Result read(DecodeWire::Kind kind, const QString &path, DecodeWire::PdfPart pdf = DecodeWire::PdfPart());

}
