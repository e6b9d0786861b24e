#pragma once

#include "archiveanswers.h"

#include <QString>

// Why a book file cannot be imported, in words a reader can act on, told
// from the file itself: whether it is there, empty, of the format its name
// says (its first bytes decide; a ZIP is also found from its end, as unzip
// finds one after other data), whole, locked. Reads the file's first and
// last KiB and a ZIP's directory of names (at most 8 MiB) as the parsers
// open it; never runs a format's parser.
namespace BookFileCheck {

// For a format it knows: the reader's message for a file that is missing,
// empty, not of the format its suffix names, a cut-off archive, or without
// any text; empty when the file shows nothing against being read by its
// format's parser.
QString refusal(const QString &path);

// After the parser refused the file: the cause the bytes show (a locked or
// cut-off PDF), else a missing decoding helper, else the parser's own message.
QString explainFailure(const QString &path, const QString &parserMessage);

// The one wording of every refusal whose cause is the file's own damage;
// label names the format ("CBR").
QString damaged(const QString &label);

// The one wording of a comic (label "CBT") whose file is no container
// comics come in.
QString notComicArchive(const QString &label);

// The one wording of a comic whose container, as the archive's reader told
// it, is not the one its suffix (label "CBZ") names: what it is and the
// suffix that imports it. holdsTar: a gzip, bzip2 or xz file unpacks to a tar.
QString wrongComicContainer(const QString &label, ArchiveAnswers::Container container, bool holdsTar);

// The one wording of a book refused for having more than MaxBookChapters chapters.
QString tooManyChapters();

// The one wording of a missing or unstartable decoding helper.
QString helperMissing();
// Whether the decoding helper is missing, or its last start failed.
bool helperGone();

}
