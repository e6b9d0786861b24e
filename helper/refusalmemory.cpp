/*
 * Keeps the single process-wide Refused store and makes the key a request is remembered by: an MD5
 * digest over the fields that decide its work. A request from an archive is keyed by its kind, its
 * book, its scan start and its bytes. Any other book request is keyed by its page alone, without
 * bytes or size. A standalone picture is keyed by its whole size policy, its format, its PDF
 * fields and its bytes.
 */
#include "refusalmemory.h"

#include <QCryptographicHash>

namespace DecodeService {
namespace Internal {

Refused &refused()
{
    // The store is built on the first call; its own mutex guards each call made on it.
    static Refused keys;
    return keys;
}

QByteArray requestKey(const Request &request, const QByteArray &bytes)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Neither size nor policy enters this key, so asking for the same entry at any size finds the
    // same refusal.
    if (request.pdf.book != 0 && fromArchive(request.kind)) {
        // An archive's scan by where it starts, a page by its entry at any size.
        const qint64 part[] = {qint64(request.kind), qint64(request.pdf.book),
                               request.kind == Kind::ArchiveScan ? request.archive.first : 0};
        hash.addData(reinterpret_cast<const char *>(part), sizeof part);
        hash.addData(bytes);
        return hash.result();
    }
    if (request.pdf.book != 0) {
        // A page that costs too much at one size costs as much at another.
        const qint64 page[] = {qint64(request.kind), qint64(request.pdf.book), request.pdf.page, request.pdf.checked};
        hash.addData(reinterpret_cast<const char *>(page), sizeof page);
        return hash.result();
    }
    const Policy &p = request.policy;
    // Every size field enters the key here, so the same bytes asked for at another size give
    // another key and are tried again.
    const qint64 fields[] = {qint64(request.kind), qint64(p.fit), p.maxPixels, p.box.width(), p.box.height(),
                             p.enlarge, p.stripWidth, p.drawn.width(), p.drawn.height(), p.visible.x(),
                             p.visible.y(), p.visible.width(), p.visible.height()};
    hash.addData(reinterpret_cast<const char *>(fields), sizeof fields);
    hash.addData(request.format, sizeof request.format);
    const PdfPart &pdf = request.pdf;
    const qint64 page[] = {pdf.page, pdf.whole.width(), pdf.whole.height(), pdf.part.x(), pdf.part.y(),
                           pdf.part.width(), pdf.part.height(), pdf.dpi, pdf.longestSide, qint64(pdf.book), pdf.checked};
    hash.addData(reinterpret_cast<const char *>(page), sizeof page);
    hash.addData(bytes);
    return hash.result();
}

}
}
