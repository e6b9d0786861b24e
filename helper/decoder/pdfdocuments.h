#pragma once

#include "decodewire.h"
#include "pdfanswers.h"

#include <QImage>
#include <QtGlobal>

namespace Poppler {
class Document;
}
class PDFDoc;

// The PDF documents this helper keeps open across requests, each under the
// book it was sent as (DecodeWire::PdfPart::book): a book's pages are read
// from one parse of it, whichever request comes. The helper never opens a
// book by its name; the program sends its file as a descriptor with every
// request, kept only while its document is. A book is held once: poppler
// reads it from one mapping of its file (or, past kMappedBytes, from the
// file itself). As many documents are kept as their memory allows: the
// least recently used goes before a new one would pass kKeptBytes.
namespace PdfDocuments {

// Books up to this size are mapped whole: poppler reads a file a few bytes
// at a time, which costs three times the drawing. Larger ones are read
// through their file, which takes no address space.
constexpr qint64 kMappedBytes = 64 * 1024 * 1024;
// What the kept documents may take of the helper's memory together (their
// mappings and what poppler allocated to open them); the rest is the
// request's.
constexpr qint64 kKeptBytes = DecodeWire::kMemoryBytes / 2;

// Points a page may stroke before its further lines thinner than a pixel
// are drawn as hairlines (drawPage): more than an ordinary page holds, a
// fraction of a map sheet's.
constexpr qint64 kExactStrokePoints = 100000;

// What every helper would do at its first book, for a launcher to do once:
// poppler's parameters and fontconfig's configuration, kept for the life
// of the process and of every helper forked from it.
void warm();

// The book's file for the request being served: taken (closed when its
// document is open already or when another request comes first).
void offer(quint64 book, int descriptor);

// The book's document (pdf.book), opened from the file offered for it when
// it is not open already; *openedMs, when given, is how long that took (-1
// when it was open). Unless pdf.checked says the program holds the book's
// verdict, the book is checked first, and a book the check refuses is not
// opened. Null when poppler cannot read it, it needs a password or it was
// refused. Valid until the next call.
Poppler::Document *document(const DecodeWire::PdfPart &pdf, int *openedMs = nullptr);

// The verdict of this helper's check of the book, when it checked it (null
// when the program held it, or the book is not open).
const PdfAnswers::Verdict *verdict(quint64 book);

// The same book through poppler's core parser, over the same mapping or
// file, for what the Qt wrapper reads slowly; made when first asked. Null
// unless document(book) is open; valid until the next call.
PDFDoc *coreDocument(quint64 book);

// A page of the book (from 0) drawn at xres x yres dpi, the part of it at
// x, y of w x h pixels (the whole page when they are -1), as poppler-qt5
// draws it with antialiasing (a map sheet's many thin lines past
// kExactStrokePoints as hairlines), into *image (null when it cannot be drawn):
// by a painter kept with the book's document, whose fonts and drawn glyphs
// serve its next pages too. False, and nothing drawn, when the book is not
// document(book)'s or poppler's core cannot read it.
bool drawPage(quint64 book, int page, double xres, double yres, int x, int y, int w, int h, QImage *image);

// The books kept open, the most recently used last, 0 after them.
void kept(quint64 (&books)[DecodeWire::kKeptBooks]);

}
