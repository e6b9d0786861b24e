#pragma once

#include "archiveanswers.h"
#include "decodeservice.h"
#include "imagedecode.h"

#include <QByteArray>
#include <QString>

#include <functional>

// An image source split into its container file and the entry inside it.
// Both empty: not this scheme, or malformed.
struct EntryRef
{
    QString containerPath;
    QString entryName;
};

// The one reader of comic archives, for their import and their pages alike:
// what it lists, names and reads of a ZIP, RAR, 7z or tar archive, a
// decoding helper read from the archive's file (DecodeService::scanArchive,
// drawArchivePage), and nothing of it is taken unchecked. The program never
// opens a comic archive's entries itself. Re-entrant.
namespace ComicArchive {

using ArchiveAnswers::Container;
using ArchiveAnswers::Entry;
using ArchiveAnswers::Refusal;

// "zip://path::entry" (split at the first "::") and "zipraw://path::base64"
// (split at the last: Base64 holds no ':').
EntryRef parseZipUrl(const QString &source);
// "archive://path::base64(utf-8 path)", split at the last "::".
EntryRef parseArchiveUrl(const QString &source);
// A comic's page: a "zipraw://" or "archive://" source.
bool isPageSource(const QString &source);

// An entry's name as text: UTF-8 when so flagged or valid, else GB18030
// (what Chinese Windows tools write), decided from the bytes.
QString displayName(const Entry &entry);
// Its normalised path (ArchiveAnswers::normalisedPath) as UTF-8; empty when
// it is absolute, climbs with "..", or has no part at all: such a name never
// names a page, let alone a file.
QByteArray keptName(const Entry &entry);

struct Walked {
    DecodeService::Status status = DecodeService::Status::Unavailable;
    Container container = Container::None;
    Refusal refusal = Refusal::None;
    // Entries seen.
    int entries = 0;
    // An entry whose pictures' suffixes were asked for came encrypted.
    bool encryptedPictures = false;
};

// Every entry of the archive at path, in archive order, to each (false
// stops the walk, which then reads no further): of those whose names end in
// one of suffixes (lower case, one a line), their bytes (flags
// DecodeWire::kWithBytes) or their pictures' natural sizes (kProbed). The
// archive is read in one pass, a few MiB of answer at a time, all from the
// file as it was at the first request: Done once the walk ended or was
// stopped, else why it could not go on.
Walked walk(const QString &path, qint32 flags, const QByteArray &suffixes, const std::function<bool(Entry &)> &each);

// The page source names, decoded as options ask, in one helper request.
ImageDecode::Result decodePage(const QString &source, ImageDecode::Options options);

}
