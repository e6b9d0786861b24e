#include "comicarchive.h"

#include "bookidentity.h"
#include "zipimageloader.h"

#include <QStringList>

#include <algorithm>
#include <future>
#include <QtDebug>

namespace ComicArchive {

namespace {

// What one answer of a walk may hold besides one large entry: the helper
// holds it, and the part it reads ahead, beside its decompressor. The
// first ones are small, so that the first pages are at hand at once and the
// cover made of them waits little for the helper, which unpacks a part ahead;
// each after them twice the one before, up to kAnswerBytes: unpacked sooner
// than a request waits for a busy helper before it starts another, so that a
// cover asked meanwhile takes this one, not a second that would unpack a
// solid archive again.
constexpr qint64 kFirstAnswerBytes = 256 * 1024;
constexpr qint64 kAnswerBytes = 1024 * 1024;

}

EntryRef parseZipUrl(const QString &source)
{
    EntryRef ref;
    QString rest;
    bool raw = false;
    if (source.startsWith(QLatin1String("zipraw://"))) {
        rest = source.mid(9);
        raw = true;
    } else if (source.startsWith(QLatin1String("zip://"))) {
        rest = source.mid(6);
    } else {
        return ref;
    }
    const int split = raw ? rest.lastIndexOf(QLatin1String("::")) : rest.indexOf(QLatin1String("::"));
    if (split < 0)
        return ref;
    ref.containerPath = rest.left(split);
    ref.entryName = rest.mid(split + 2);
    return ref;
}

EntryRef parseArchiveUrl(const QString &source)
{
    EntryRef ref;
    if (!source.startsWith(QLatin1String("archive://")))
        return ref;
    const QString rest = source.mid(10);
    const int split = rest.lastIndexOf(QLatin1String("::"));
    if (split < 0)
        return ref;
    ref.containerPath = rest.left(split);
    const QByteArray decoded = QByteArray::fromBase64(rest.mid(split + 2).toLatin1());
    if (!decoded.isNull()) {
        const int nul = decoded.indexOf('\0');
        ref.entryName = QString::fromUtf8(nul < 0 ? decoded : decoded.left(nul));
    }
    return ref;
}

bool isPageSource(const QString &source)
{
    return source.startsWith(QLatin1String("zipraw://")) || source.startsWith(QLatin1String("archive://"));
}

QString displayName(const Entry &entry)
{
    return entry.utf8 ? QString::fromUtf8(entry.name.left(entry.name.indexOf('\0') < 0 ? entry.name.size()
                                                                                       : entry.name.indexOf('\0')))
                      : ZipImageLoader::displayName(entry.name);
}

QByteArray keptName(const Entry &entry)
{
    const QString name = ArchiveAnswers::writtenPath(displayName(entry));
    if (name.startsWith(QLatin1Char('/')))
        return QByteArray();
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")))
        return QByteArray();
    return parts.join(QLatin1Char('/')).toUtf8();
}

Walked walk(const QString &path, qint32 flags, const QByteArray &suffixes, const std::function<bool(Entry &)> &each)
{
    Walked walked;
    // Every answer is of the file as it was at the first: another in its
    // place is read by none of them.
    const quint64 book = BookIdentity::key(BookIdentity::ofPath(path));
    if (BookIdentity::ofPath(path).isEmpty()) {
        walked.status = DecodeService::Status::Unreadable;
        return walked;
    }
    const QSet<QByteArray> asked = [&] {
        QSet<QByteArray> set;
        for (const QByteArray &suffix : suffixes.split('\n'))
            set.insert(suffix);
        return set;
    }();
    struct Answer {
        DecodeService::Result result;
        ArchiveAnswers::Scan scan;
    };
    // Each part asked on a thread of its own while the one before is taken
    // in: the helper unpacks while the pages are written. Charged to the
    // budget of the caller's thread.
    const std::shared_ptr<DecodeService::Budget> budget = DecodeService::currentBudget();
    const auto ask = [path, book, suffixes, budget](DecodeWire::ArchivePart part) {
        const DecodeService::BudgetScope scope(budget);
        Answer answer;
        answer.result = DecodeService::scanArchive(path, book, part, suffixes, &answer.scan);
        return answer;
    };
    DecodeWire::ArchivePart part;
    part.flags = flags;
    part.payloadBytes = kFirstAnswerBytes;
    std::future<Answer> coming = std::async(std::launch::deferred, ask, part);
    for (;;) {
        Answer answer = coming.get();
        ArchiveAnswers::Scan &scan = answer.scan;
        walked.status = answer.result.status;
        if (answer.result.status != DecodeService::Status::Done)
            return walked;
        // One archive throughout: its container does not change on the way.
        if (part.first > 0 && scan.container != walked.container) {
            walked.status = DecodeService::Status::Unreadable;
            return walked;
        }
        walked.container = scan.container;
        walked.refusal = scan.refusal;
        // An answer that brings nothing and does not end would never end.
        const bool last = scan.done || scan.refusal != Refusal::None || scan.entries.isEmpty();
        if (last && !scan.done && scan.refusal == Refusal::None)
            walked.status = DecodeService::Status::Unreadable;
        part.first += scan.entries.size();
        if (part.first > scan.entries.size())
            part.payloadBytes = qMin(2 * part.payloadBytes, kAnswerBytes);
        // After a large entry, the next part is asked only once this one is
        // taken in: the walk may stop at it.
        const bool large = std::any_of(scan.entries.cbegin(), scan.entries.cend(), [](const Entry &entry) {
            return entry.bytes.size() > DecodeWire::kAheadEntryBytes;
        });
        if (!last)
            coming = std::async(large ? std::launch::deferred : std::launch::async, ask, part);
        for (Entry &entry : scan.entries) {
            ++walked.entries;
            const int dot = entry.name.lastIndexOf('.');
            if (entry.encrypted && dot >= 0 && asked.contains(entry.name.mid(dot + 1).toLower()))
                walked.encryptedPictures = true;
            if (!each(entry))
                return walked;
        }
        if (last)
            return walked;
    }
}

ImageDecode::Result decodePage(const QString &source, ImageDecode::Options options)
{
    QString path;
    QByteArray name;
    if (source.startsWith(QLatin1String("archive://"))) {
        const EntryRef ref = parseArchiveUrl(source);
        path = ref.containerPath;
        name = ref.entryName.toUtf8();
    } else {
        const EntryRef ref = parseZipUrl(source);
        path = ref.containerPath;
        name = QByteArray::fromBase64(ref.entryName.toLatin1());
    }
    if (path.isEmpty() || name.isEmpty())
        return ImageDecode::Result();
    return ImageDecode::fromHelper(
        DecodeService::drawArchivePage(path, 0, name, options, std::move(options.reuse), options.recycled));
}

}
