#pragma once

#include "decodewire.h"
#include "sharedrows.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QImage>
#include <QSize>

// What a handler makes of one request; main() sends it as the Answer.
struct Reply {
    DecodeWire::Outcome outcome = DecodeWire::Outcome::Unreadable;
    QSize natural{-1, -1};
    QByteArray format;
    // Null when no pixels were asked for or none could be made. A handler
    // may read straight into rows.image(...) to spare a copy.
    QImage image;
    // Of a PDF page: as in the Answer.
    qint32 pages = 0;
    qint32 openedMs = -1;
    // Of a kind answered in bytes: they follow the Answer, these pieces one
    // after another.
    QByteArrayList payload;
};

// Arms the CPU budget of the request at hand, counted from now: SIGPROF,
// which ends the process, once it has used that much more CPU time (0:
// disarms it).
void armBudget(int milliseconds);

// One handler per request kind; each reads its bytes as the request's
// policy asks, and never a drawing as a picture or the reverse.
using Handler = Reply (*)(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);

Reply drawDrawing(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
Reply drawPdfPage(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
// A PDF book's facts; one page's text or words.
Reply readPdfBook(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
Reply readPdfText(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
Reply readPicture(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
// A comic archive's entries (ArchiveAnswers::Scan); one of its pictures.
Reply scanArchive(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
Reply drawArchivePage(const DecodeWire::Request &request, QByteArray &bytes, SharedRows &rows);
