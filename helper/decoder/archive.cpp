// Comic archives: the containers comics come in, read from the descriptor
// the program sends with each request, never by a name. ZIP through
// minizip, RAR (4 and 5), 7z and tar (plain, gzip, bzip2, xz) through
// libarchive with only that container's reader enabled; anything else is
// not a comic archive. One archive is kept open between requests, where the
// last one left it: a book's requests come in archive order, and a solid
// archive is then unpacked once.

#include "archiveanswers.h"
#include "archivebook.h"
#include "blankheap.h"
#include "handlers.h"
#include "imageheader.h"
#include "zipfile.h"

#include <QBuffer>
#include <QHash>
#include <QImageReader>
#include <QMultiMap>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <functional>
#include <optional>
#include <limits>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace DecodeWire;
using ArchiveAnswers::Container;
using ArchiveAnswers::Entry;
using ArchiveAnswers::Refusal;
using ArchiveAnswers::Scan;

namespace {

constexpr int kBlockBytes = 262144;
// A picture's size is read from at most this much of its head.
constexpr qint64 kProbeBytes = 262144;
// In blocks of this size, the first of which tells most.
constexpr qint64 kProbeBlockBytes = 16384;
constexpr uLong kUtf8NameFlag = 0x0800;
constexpr uLong kEncryptedFlag = 0x0001;
// Entries one answer brings at most, whose pictures' heads are read within
// the request's CPU budget.
constexpr int kEntriesPerAnswer = 2000;
// What is left of an answer for the one entry that may go past what was asked.
constexpr qint64 kMostAsked = kMaxScanPayloadBytes - kMaxEntryBytes - 2 * ArchiveAnswers::kMaxNameBytes - 4096;

// libarchive gives names in UTF-8 through the thread's LC_CTYPE: the helper
// reads them under a UTF-8 one, whatever the program's locale. Made once: a
// locale loaded for each page read costs a file's mapping each time.
class Utf8Names
{
public:
    Utf8Names()
    {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        if (utf8)
            m_previous = uselocale(utf8);
    }
    ~Utf8Names()
    {
        if (m_previous)
            uselocale(m_previous);
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

private:
    locale_t m_previous = locale_t(0);
};

QByteArray readAt(int file, qint64 at, qint64 length)
{
    std::vector<char> buffer(size_t(qMax<qint64>(length, 0)));
    const ssize_t got = pread(file, buffer.data(), buffer.size(), off_t(at));
    return got > 0 ? QByteArray(buffer.data(), int(got)) : QByteArray();
}

// A ZIP's end record within the last 64 KiB of the file, as unzip finds one
// after other bytes.
bool zipFromEnd(int file, qint64 size)
{
    const qint64 length = qMin<qint64>(size, 65535 + 22);
    return readAt(file, size - length, length).lastIndexOf("PK\x05\x06") >= 0;
}

// The container from its bytes alone.
Container containerOf(int file)
{
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
        return Container::None;
    const QByteArray head = readAt(file, 0, 512);
    if (head.startsWith("Rar!\x1a\x07\x01\x00"))
        return Container::Rar5;
    if (head.startsWith(QByteArray("Rar!\x1a\x07\x00", 7)))
        return Container::Rar4;
    if (head.startsWith("7z\xbc\xaf\x27\x1c"))
        return Container::SevenZip;
    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06"))
        return Container::Zip;
    if (head.startsWith("\x1f\x8b"))
        return Container::TarGzip;
    if (head.startsWith("BZh"))
        return Container::TarBzip2;
    if (head.startsWith(QByteArray("\xfd" "7zXZ\x00", 6)))
        return Container::TarXz;
    if (ArchiveAnswers::isTarHeader(head))
        return Container::Tar;
    if (zipFromEnd(file, info.st_size))
        return Container::Zip;
    return Container::None;
}

// minizip reading the descriptor, which it never closes, through a buffer:
// it reads a directory a few bytes at a time.
constexpr qint64 kZipBufferBytes = 65536;
// What was read of the file: its bytes from `at` on, `length` of them.
struct ZipWindow {
    std::vector<char> bytes = std::vector<char>(size_t(kZipBufferBytes));
    quint64 at = 0;
    qint64 length = 0;
};
struct ZipStream {
    int file = -1;
    quint64 at = 0;
    // Two, the one read longest ago read anew: a listing that looks into
    // each entry goes back and forth between the directory and the
    // entries, each read in order, and reads neither twice.
    ZipWindow windows[2];
    int recent = 0;
};

voidpf zipOpen(voidpf opaque, const void *, int)
{
    auto *zip = new ZipStream;
    zip->file = *static_cast<int *>(opaque);
    return zip;
}

uLong zipRead(voidpf, voidpf stream, void *buffer, uLong size)
{
    auto *zip = static_cast<ZipStream *>(stream);
    char *into = static_cast<char *>(buffer);
    uLong done = 0;
    while (done < size) {
        bool copied = false;
        for (int i = 0; i < 2 && !copied; ++i) {
            const ZipWindow &window = zip->windows[i];
            if (zip->at < window.at || zip->at >= window.at + quint64(window.length))
                continue;
            const quint64 from = zip->at - window.at;
            const uLong part = uLong(qMin<quint64>(size - done, quint64(window.length) - from));
            memcpy(into + done, window.bytes.data() + from, part);
            done += part;
            zip->at += part;
            zip->recent = i;
            copied = true;
        }
        if (copied)
            continue;
        // Large reads go straight to the caller.
        if (size - done >= uLong(kZipBufferBytes)) {
            const ssize_t got = pread(zip->file, into + done, size - done, off_t(zip->at));
            if (got <= 0)
                break;
            done += uLong(got);
            zip->at += quint64(got);
            continue;
        }
        ZipWindow &window = zip->windows[1 - zip->recent];
        const ssize_t got = pread(zip->file, window.bytes.data(), window.bytes.size(), off_t(zip->at));
        if (got <= 0)
            break;
        window.at = zip->at;
        window.length = got;
        zip->recent = 1 - zip->recent;
    }
    return done;
}

uLong zipWrite(voidpf, voidpf, const void *, uLong)
{
    return 0;
}

ZPOS64_T zipTell(voidpf, voidpf stream)
{
    return static_cast<ZipStream *>(stream)->at;
}

long zipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *zip = static_cast<ZipStream *>(stream);
    struct stat info {};
    quint64 base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = zip->at;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        if (fstat(zip->file, &info) != 0)
            return -1;
        base = quint64(info.st_size);
    }
    zip->at = base + offset;
    return 0;
}

int zipClose(voidpf, voidpf stream)
{
    delete static_cast<ZipStream *>(stream);
    return 0;
}

int zipError(voidpf, voidpf)
{
    return 0;
}

// Lower-case suffix of the last part of a name.
QByteArray suffixOf(const QByteArray &name)
{
    const int slash = qMax(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    const int dot = name.lastIndexOf('.');
    return dot > slash ? name.mid(dot + 1).toLower() : QByteArray();
}

struct Asked {
    QSet<QByteArray> suffixes;
    // Suffixes whose entries' bytes are sent whatever the flags ("!" before them).
    QSet<QByteArray> whole;
    bool bytes = false;
    bool probe = false;
    qint64 payloadBytes = 0;

    bool sameAs(const Asked &other) const
    {
        return suffixes == other.suffixes && whole == other.whole && bytes == other.bytes && probe == other.probe;
    }

    bool readable(const Entry &entry) const
    {
        return entry.type == ArchiveAnswers::Type::File && !entry.encrypted && entry.size >= 1
            && entry.size <= kMaxEntryBytes;
    }
    // Its bytes are sent.
    bool sent(const Entry &entry) const
    {
        const QByteArray suffix = suffixOf(entry.name);
        return readable(entry) && ((bytes && suffixes.contains(suffix)) || whole.contains(suffix));
    }
    // Its picture's size is read.
    bool probed(const Entry &entry) const
    {
        return probe && readable(entry) && suffixes.contains(suffixOf(entry.name));
    }
};

// Buffers of entries' bytes, given back once answered: the walk's next
// entries are read into them rather than into fresh memory, which costs a
// fault for each of its pages and its blanking besides. A buffer is taken
// again only when no entry or answer holds it any more, and is read into
// over every byte an entry keeps.
class Buffers
{
public:
    // Those no entry or answer holds any more are free again: once a
    // request, after the answer before it has gone.
    void reclaim()
    {
        for (int i = 0; i < m_lent.size();) {
            if (m_lent[i].isDetached()) {
                m_spare.insert(m_lent[i].capacity(), m_lent[i]);
                m_lent[i] = m_lent.last();
                m_lent.removeLast();
            } else {
                ++i;
            }
        }
    }
    // An empty buffer that holds size bytes without growing.
    QByteArray take(qint64 size)
    {
        QByteArray buffer;
        const auto free = m_spare.lowerBound(int(size));
        if (free != m_spare.end()) {
            buffer = free.value();
            m_spare.erase(free);
            m_keptBytes -= buffer.capacity();
            buffer.resize(0);
        } else {
            buffer.reserve(int(size));
        }
        return buffer;
    }
    // A buffer an entry goes on holding: free again once it is let go.
    void lend(const QByteArray &buffer)
    {
        if (keeps(buffer))
            m_lent.append(buffer);
    }
    // A buffer no entry holds.
    void giveBack(const QByteArray &buffer)
    {
        if (keeps(buffer))
            m_spare.insert(buffer.capacity(), buffer);
    }
    void clear()
    {
        m_lent.clear();
        m_spare.clear();
        m_keptBytes = 0;
    }

private:
    // Within what an answer and what is read ahead of the next hold.
    static constexpr qint64 kMostKeptBytes = 8 * 1024 * 1024;

    bool keeps(const QByteArray &buffer)
    {
        if (m_keptBytes + buffer.capacity() > kMostKeptBytes)
            return false;
        m_keptBytes += buffer.capacity();
        return true;
    }

    QVector<QByteArray> m_lent;
    // By capacity.
    QMultiMap<int, QByteArray> m_spare;
    qint64 m_keptBytes = 0;
};

// Entries read on past an answer while the program takes it in, for the
// part it asks next (from this entry, as asked; -1: none is read on): the
// reader stands after them.
struct Ahead {
    int from = -1;
    Asked asked;
    QVector<Entry> entries;
    qint64 bytes = 0;
    // The walk ended there, for this reason.
    bool ended = false;
    Refusal refusal = Refusal::None;
    // After them, an entry too large to be read ahead: its header is read,
    // its data comes next.
    std::optional<Entry> held;
};

// The archive kept open between requests.
struct Kept {
    quint64 book = 0;
    int file = -1;
    Container container = Container::None;
    // A ZIP: its directory, and the first entry of each name.
    unzFile zip = nullptr;
    int descriptorForZip = -1;
    bool indexed = false;
    // Entries from the first whose names are in names.
    int named = 0;
    QHash<QByteArray, unz64_file_pos> names;
    // Another container: its reader, before the entry of this index.
    archive *reader = nullptr;
    int next = 0;
    // Some of an entry's data has been read through reader.
    bool dataRead = false;
    // A read through reader failed for want of memory: libarchive's error
    // says so only until the next read fails otherwise.
    bool outOfMemory = false;
    // What is read on for the next part once an answer was full.
    Ahead ahead;
    Buffers buffers;
    // A RAR 5's files whose data is encrypted, by name, once looked for.
    QSet<QByteArray> lockedNames;
    bool lockedLooked = false;

    void closeReader()
    {
        if (reader)
            archive_read_free(reader);
        reader = nullptr;
        next = 0;
        dataRead = false;
        outOfMemory = false;
    }
    void close()
    {
        closeReader();
        ahead = Ahead();
        buffers.clear();
        if (zip)
            unzClose(zip);
        zip = nullptr;
        names.clear();
        lockedNames.clear();
        lockedLooked = false;
        indexed = false;
        named = 0;
        if (file >= 0)
            ::close(file);
        file = -1;
        book = 0;
        container = Container::None;
    }
};

Kept &kept()
{
    static Kept archive;
    return archive;
}

// The entry's name: UTF-8 when libarchive could convert it, else its bytes.
QByteArray entryName(archive_entry *entry, bool *utf8)
{
    const char *name = archive_entry_pathname_utf8(entry);
    *utf8 = name != nullptr;
    if (!name)
        name = archive_entry_pathname(entry);
    return name ? QByteArray(name).left(ArchiveAnswers::kMaxNameBytes) : QByteArray();
}

bool openReader(Kept &k)
{
    k.closeReader();
    k.ahead = Ahead();
    if (lseek(k.file, 0, SEEK_SET) != 0)
        return false;
    k.reader = archive_read_new();
    if (!k.reader)
        return false;
    switch (k.container) {
    case Container::Rar4:
        archive_read_support_format_rar(k.reader);
        break;
    case Container::Rar5:
        archive_read_support_format_rar5(k.reader);
        break;
    case Container::SevenZip:
        archive_read_support_format_7zip(k.reader);
        break;
    case Container::TarGzip:
        archive_read_support_filter_gzip(k.reader);
        archive_read_support_format_tar(k.reader);
        break;
    case Container::TarBzip2:
        archive_read_support_filter_bzip2(k.reader);
        archive_read_support_format_tar(k.reader);
        break;
    case Container::TarXz:
        archive_read_support_filter_xz(k.reader);
        archive_read_support_format_tar(k.reader);
        break;
    case Container::Tar:
        archive_read_support_format_tar(k.reader);
        break;
    default:
        return false;
    }
    if (archive_read_open_fd(k.reader, k.file, kBlockBytes) != ARCHIVE_OK)
        return false;
    return true;
}

// A RAR 5 variable-length integer at at, which it passes.
bool rar5Number(const QByteArray &bytes, int &at, quint64 *value)
{
    quint64 number = 0;
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
        const quint8 byte = quint8(bytes[at++]);
        number |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = number;
            return true;
        }
    }
    return false;
}

// The names of a RAR 5's files that carry an encryption record: libarchive
// hands out their encrypted bytes as if they were the file's. Read from the
// headers alone, each data area passed over; what cannot be read ends the
// look, and libarchive then says what is wrong.
QSet<QByteArray> rar5LockedNames(int file)
{
    constexpr quint64 kMostHeaderBytes = 2 * 1024 * 1024;
    constexpr quint64 kFileHeader = 2, kEndHeader = 5, kEncryptionRecord = 1;
    QSet<QByteArray> names;
    struct stat info {};
    if (fstat(file, &info) != 0)
        return names;
    const quint64 end = quint64(info.st_size);
    quint64 at = 8;
    for (int headers = 0; headers <= ArchiveAnswers::kMaxEntries && at < end; ++headers) {
        // Its CRC32, then its size in at most three bytes.
        const QByteArray head = readAt(file, qint64(at), 7);
        int sizeEnd = 4;
        quint64 size = 0;
        if (!rar5Number(head, sizeEnd, &size) || size == 0 || size > kMostHeaderBytes)
            break;
        const QByteArray body = readAt(file, qint64(at) + sizeEnd, qint64(size));
        int p = 0;
        quint64 type = 0, flags = 0, extra = 0, data = 0;
        if (body.size() != int(size) || !rar5Number(body, p, &type) || !rar5Number(body, p, &flags)
            || ((flags & 0x1) && !rar5Number(body, p, &extra)) || ((flags & 0x2) && !rar5Number(body, p, &data))
            || extra > size || data > end)
            break;
        if (type == kEndHeader)
            break;
        quint64 fileFlags = 0, unpacked = 0, attributes = 0, method = 0, system = 0, nameBytes = 0;
        if (type == kFileHeader && extra > 0 && rar5Number(body, p, &fileFlags) && rar5Number(body, p, &unpacked)
            && rar5Number(body, p, &attributes)) {
            // Its time and CRC32, when present, are four bytes each.
            p += (fileFlags & 0x2 ? 4 : 0) + (fileFlags & 0x4 ? 4 : 0);
            if (p < body.size() && rar5Number(body, p, &method) && rar5Number(body, p, &system)
                && rar5Number(body, p, &nameBytes) && nameBytes <= quint64(body.size() - p)) {
                const QByteArray name = body.mid(p, int(nameBytes));
                // The extra area closes the header: records of a size, then a type.
                for (int record = int(size - extra); record < body.size();) {
                    quint64 recordBytes = 0, recordType = 0;
                    if (!rar5Number(body, record, &recordBytes) || recordBytes == 0
                        || recordBytes > quint64(body.size() - record))
                        break;
                    const int next = record + int(recordBytes);
                    if (rar5Number(body, record, &recordType) && recordType == kEncryptionRecord)
                        names.insert(name.left(ArchiveAnswers::kMaxNameBytes));
                    record = next;
                }
            }
        }
        at += quint64(sizeEnd) + size + data;
    }
    return names;
}

// What the reader's failure says: more memory than the helper has (the
// dictionary the archive names), a password it lacks, no archive of the
// container's format (a compressed file that holds no tar), or damage.
Refusal failureOf(const Kept &k)
{
    archive *reader = k.reader;
    if (k.outOfMemory || (reader && archive_errno(reader) == ENOMEM))
        return Refusal::OutOfMemory;
    const char *message = reader ? archive_error_string(reader) : nullptr;
    const QByteArray text = QByteArray(message ? message : "").toLower();
    // Asked of a reader that found no format, libarchive's own test for
    // encryption reads a format that is not there: the words tell.
    if (text.contains("encrypt") || text.contains("password"))
        return Refusal::Encrypted;
    if (text.contains("unrecognized archive format"))
        return Refusal::NotComicArchive;
    return Refusal::Damaged;
}

// The current entry's next bytes through the reader, as archive_read_data.
la_ssize_t readData(Kept &k, void *buffer, size_t size)
{
    const la_ssize_t got = archive_read_data(k.reader, buffer, size);
    if (got < 0 && archive_errno(k.reader) == ENOMEM)
        k.outOfMemory = true;
    return got;
}

// An entry the reader passes over unread. libarchive's 7z reader puts off
// unpacking the entries passed over before any data is read, and the first
// read after them can then fail as if the file were cut off; a byte of the
// first file passed over has it unpack as it goes.
void passOver(Kept &k, archive_entry *header)
{
    if (k.container != Container::SevenZip || k.dataRead || archive_entry_filetype(header) != AE_IFREG
        || archive_entry_is_encrypted(header) > 0 || archive_entry_size(header) < 1)
        return;
    char byte = 0;
    k.dataRead = readData(k, &byte, 1) > 0;
}


// The natural size a picture's head tells; (-1, -1) when it tells none.
QSize probed(const QByteArray &head)
{
    const ImageHeader::Found found = ImageHeader::read(head);
    if (!found.format.isEmpty())
        return found.size;
    QByteArray bytes = head;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead() || reader.format().startsWith("svg"))
        return QSize(-1, -1);
    const QSize size = reader.size();
    return size.width() >= 0 && size.height() >= 0 ? size : QSize(-1, -1);
}

// An entry's bytes as its reader yields them.
struct EntryStream {
    // False when they cannot be read.
    std::function<bool()> open;
    // Bytes read into a buffer of at most max; 0 or less at the end or on an error.
    std::function<qint64(char *buffer, qint64 max)> more;
    // Done with them: false when, read whole, they fail their check.
    std::function<bool()> close;
};

EntryStream archiveStream(Kept &k)
{
    return {[] { return true; },
            [&k](char *data, qint64 max) { return qint64(readData(k, data, size_t(max))); },
            [] { return true; }};
}

// A ZIP's current entry; closing it after the whole entry checks its CRC.
EntryStream zipStream(unzFile zip)
{
    return {[zip] { return unzOpenCurrentFile(zip) == UNZ_OK; },
            [zip](char *data, qint64 max) { return qint64(unzReadCurrentFile(zip, data, unsigned(max))); },
            [zip] { return unzCloseCurrentFile(zip) == UNZ_OK; }};
}

// The opened entry's bytes on from those in bytes, exactly size in all,
// closed and checked; false when they cannot be read so.
bool readRest(const EntryStream &stream, qint64 size, QByteArray *bytes)
{
    qint64 done = bytes->size();
    bytes->resize(int(size));
    while (done < size) {
        const qint64 got = stream.more(bytes->data() + done, size - done);
        if (got <= 0)
            break;
        done += got;
    }
    return stream.close() && done == size;
}

// The natural size from the head of a picture, read block by block into
// head, no more once it tells.
QSize probeHead(const EntryStream &stream, qint64 size, QByteArray *head)
{
    const qint64 limit = qMin(size, kProbeBytes);
    while (head->size() < limit) {
        const int before = head->size();
        const int want = int(qMin<qint64>(kProbeBlockBytes, limit - before));
        head->resize(before + want);
        const qint64 got = stream.more(head->data() + before, want);
        head->truncate(before + int(qMax<qint64>(got, 0)));
        if (got <= 0)
            break;
        const ImageHeader::Found found = ImageHeader::read(*head);
        if (!found.format.isEmpty())
            return found.size;
    }
    return probed(*head);
}

// The entry's picture's size from its head and its bytes, as asked: a
// page's bytes only when the size its header tells justifies them, as the
// program would leave the page out. False when its bytes cannot be read.
bool take(Entry &entry, const Asked &asked, const EntryStream &stream, Buffers &buffers)
{
    const bool sent = asked.sent(entry);
    const bool probe = asked.probed(entry);
    if (!sent && !probe)
        return true;
    // A head that cannot be read tells no size, and is no damage yet.
    if (!stream.open())
        return !sent;
    QByteArray bytes = buffers.take(sent ? entry.size : qMin(entry.size, kProbeBytes));
    if (probe)
        entry.pixels = probeHead(stream, entry.size, &bytes);
    if (!sent || entry.size > ArchiveAnswers::pageBytes(probe ? entry.pixels : QSize())) {
        stream.close();
        buffers.giveBack(bytes);
        return true;
    }
    if (!readRest(stream, entry.size, &bytes))
        return false;
    entry.bytes = bytes;
    entry.bytesSent = true;
    buffers.lend(bytes);
    return true;
}

// Answer bytes an entry adds.
qint64 cost(const Entry &entry)
{
    return 48 + entry.name.size() + entry.bytes.size();
}

enum class Step { Read, Passed, Held, Ended };

// The data of the entry whose header was read last, as asked.
Step body(Kept &k, const Asked &asked, Entry *entry, Refusal *refusal)
{
    k.dataRead = true;
    if (!take(*entry, asked, archiveStream(k), k.buffers)) {
        *refusal = failureOf(k);
        k.closeReader();
        return Step::Ended;
    }
    return Step::Read;
}

// The reader's next entry, read as asked (Passed: one before first, not
// read; Held: only its header, when ahead and its bytes are too many to be
// read before they are asked); Ended at the archive's end or on a refusal,
// which says why.
Step step(Kept &k, int first, const Asked &asked, Entry *entry, Refusal *refusal, bool ahead = false)
{
    if (k.next > ArchiveAnswers::kMaxEntries) {
        *refusal = Refusal::TooManyEntries;
        return Step::Ended;
    }
    archive_entry *header = nullptr;
    const int result = archive_read_next_header(k.reader, &header);
    if (result == ARCHIVE_EOF)
        return Step::Ended;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
        *refusal = failureOf(k);
        k.closeReader();
        return Step::Ended;
    }
    entry->index = k.next++;
    const mode_t type = archive_entry_filetype(header);
    entry->type = type == AE_IFREG ? ArchiveAnswers::Type::File
        : type == AE_IFDIR         ? ArchiveAnswers::Type::Folder
                                   : ArchiveAnswers::Type::Other;
    // A hard link carries no bytes of its own.
    if (archive_entry_hardlink(header))
        entry->type = ArchiveAnswers::Type::Other;
    entry->encrypted = archive_entry_is_encrypted(header) > 0;
    entry->size = archive_entry_size_is_set(header) ? archive_entry_size(header) : -1;
    entry->name = entryName(header, &entry->utf8);
    entry->encrypted = entry->encrypted || k.lockedNames.contains(entry->name);
    if (entry->index < first) {
        passOver(k, header);
        return Step::Passed;
    }
    // Only once data was read: an entry held may yet be passed over.
    if (ahead && k.dataRead && asked.sent(*entry) && entry->size > kAheadEntryBytes)
        return Step::Held;
    return body(k, asked, entry, refusal);
}

// The answer holds what was asked of it.
bool full(const Asked &asked, const Scan &scan, qint64 payload)
{
    return payload >= asked.payloadBytes || scan.entries.size() >= kEntriesPerAnswer;
}

// What was read ahead for this part, into its answer; false when the
// answer is then complete.
bool takeAhead(Kept &k, const ArchivePart &part, const Asked &asked, Scan *scan, qint64 *payload)
{
    Ahead &ahead = k.ahead;
    if (ahead.from < 0)
        return true;
    if (ahead.from != part.first || !ahead.asked.sameAs(asked)) {
        // Not this part's: the reader starts over.
        k.closeReader();
        ahead = Ahead();
        return true;
    }
    while (!ahead.entries.isEmpty() && !full(asked, *scan, *payload)) {
        *payload += cost(ahead.entries.first());
        ahead.bytes -= cost(ahead.entries.first());
        scan->entries.append(ahead.entries.takeFirst());
    }
    if (!ahead.entries.isEmpty()) {
        ahead.from = ahead.entries.first().index;
        return false;
    }
    if (ahead.held) {
        if (full(asked, *scan, *payload)) {
            ahead.from = ahead.held->index;
            return false;
        }
        Entry entry = std::move(*ahead.held);
        ahead = Ahead();
        Refusal refusal = Refusal::None;
        if (body(k, asked, &entry, &refusal) == Step::Ended) {
            scan->refusal = refusal;
            scan->done = true;
            return false;
        }
        *payload += cost(entry);
        scan->entries.append(std::move(entry));
        return true;
    }
    if (ahead.ended) {
        scan->refusal = ahead.refusal;
        scan->done = true;
        ahead = Ahead();
        return false;
    }
    ahead = Ahead();
    return true;
}

// cpu is the part's own budget.
void scanOther(Kept &k, const ArchivePart &part, const Asked &asked, Scan *scan, int cpu)
{
    if (k.container == Container::Rar5 && !k.lockedLooked) {
        k.lockedLooked = true;
        k.lockedNames = rar5LockedNames(k.file);
    }
    qint64 payload = 0;
    if (!takeAhead(k, part, asked, scan, &payload))
        return;
    if (!k.reader || k.next > part.first + scan->entries.size()) {
        if (!openReader(k)) {
            scan->refusal = failureOf(k);
            scan->done = true;
            k.closeReader();
            return;
        }
    }
    // Unpacked anew up to the part (this helper did not walk there, or
    // stands past it): the walk's work, which it was given besides the
    // part's own; the part's budget counts once it is reached.
    bool reaching = k.next < part.first && part.walkCpuMilliseconds > 0;
    if (reaching)
        armBudget(int(qMin<qint64>(part.walkCpuMilliseconds, qint64(kLifetimeCpuSeconds) * 1000)) + cpu);
    for (;;) {
        if (reaching && k.next >= part.first) {
            armBudget(cpu);
            reaching = false;
        }
        if (k.next >= part.first && full(asked, *scan, payload)) {
            k.ahead.from = k.next;
            k.ahead.asked = asked;
            return;
        }
        Entry entry;
        Refusal refusal = Refusal::None;
        const Step stepped = step(k, part.first, asked, &entry, &refusal);
        if (stepped == Step::Ended) {
            scan->refusal = refusal;
            scan->done = true;
            return;
        }
        if (stepped == Step::Passed)
            continue;
        payload += cost(entry);
        scan->entries.append(std::move(entry));
    }
}

bool openZip(Kept &k)
{
    if (k.zip)
        return true;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &zipOpen;
    functions.zread_file = &zipRead;
    functions.zwrite_file = &zipWrite;
    functions.ztell64_file = &zipTell;
    functions.zseek64_file = &zipSeek;
    functions.zclose_file = &zipClose;
    functions.zerror_file = &zipError;
    k.descriptorForZip = k.file;
    functions.opaque = &k.descriptorForZip;
    k.zip = unzOpen2_64("", &functions);
    return k.zip != nullptr;
}

// The entry the stream yields, whole and checked; false when it cannot be read.
bool readWhole(const EntryStream &stream, qint64 size, QByteArray *bytes)
{
    QByteArray read;
    if (!stream.open() || !readRest(stream, size, &read))
        return false;
    *bytes = read;
    return true;
}

void scanZip(Kept &k, const ArchivePart &part, const Asked &asked, Scan *scan)
{
    if (!openZip(k)) {
        scan->refusal = Refusal::Damaged;
        scan->done = true;
        return;
    }
    // On from where the last answer ended, else from the start.
    int rc = UNZ_OK;
    int index = 0;
    if (k.next == part.first && part.first > 0) {
        index = k.next;
    } else {
        rc = unzGoToFirstFile(k.zip);
        while (rc == UNZ_OK && index < part.first)
            rc = nextZipEntry(k.zip, quint64(++index));
    }
    k.next = -1;
    qint64 payload = 0;
    QByteArray name;
    for (; rc == UNZ_OK; rc = nextZipEntry(k.zip, quint64(index))) {
        // An entry at index is there: the one at the bound is one too many.
        if (index >= ArchiveAnswers::kMaxZipEntries) {
            scan->refusal = Refusal::TooManyEntries;
            scan->done = true;
            return;
        }
        if (payload >= asked.payloadBytes || scan->entries.size() >= kEntriesPerAnswer) {
            k.next = index;
            return;
        }
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(k.zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        name.resize(int(qMin<uLong>(info.size_filename, ArchiveAnswers::kMaxNameBytes)) + 1);
        if (unzGetCurrentFileInfo64(k.zip, &info, name.data(), uLong(name.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        Entry entry;
        entry.index = index++;
        entry.name = name.left(name.size() - 1);
        // The pages' look-ups need no second pass over the directory.
        unz64_file_pos position{};
        if (!k.indexed && entry.index == k.named && unzGetFilePos64(k.zip, &position) == UNZ_OK) {
            ++k.named;
            if (!k.names.contains(entry.name))
                k.names.insert(entry.name, position);
        }
        entry.utf8 = info.flag & kUtf8NameFlag;
        entry.encrypted = info.flag & kEncryptedFlag;
        entry.size = qint64(qMin<quint64>(info.uncompressed_size, quint64(std::numeric_limits<qint64>::max())));
        entry.type = entry.name.endsWith('/') ? ArchiveAnswers::Type::Folder : ArchiveAnswers::Type::File;
        if (!take(entry, asked, zipStream(k.zip), k.buffers)) {
            scan->refusal = Refusal::Damaged;
            scan->done = true;
            return;
        }
        payload += cost(entry);
        scan->entries.append(std::move(entry));
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        scan->refusal = Refusal::Damaged;
        scan->entries.clear();
    } else if (k.named == index) {
        k.indexed = true;
    }
    scan->done = true;
}

// The kept archive when it is the request's book.
Kept *book(const Request &request)
{
    Kept &k = kept();
    if (k.file < 0 || k.book != request.pdf.book)
        return nullptr;
    return &k;
}

// The bytes of the ZIP entry named exactly so (its first of that name).
bool zipEntry(Kept &k, const QByteArray &name, QByteArray *bytes)
{
    if (!openZip(k))
        return false;
    // A scan goes on from the start after this.
    k.next = -1;
    if (!k.indexed) {
        k.indexed = true;
        QByteArray buffer;
        int count = 0;
        for (int rc = unzGoToFirstFile(k.zip); rc == UNZ_OK && count <= ArchiveAnswers::kMaxZipEntries;
             rc = nextZipEntry(k.zip, quint64(++count))) {
            unz_file_info64 info{};
            if (unzGetCurrentFileInfo64(k.zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK
                || info.size_filename > uLong(ArchiveAnswers::kMaxNameBytes))
                continue;
            buffer.resize(int(info.size_filename) + 1);
            unz64_file_pos position{};
            if (unzGetCurrentFileInfo64(k.zip, &info, buffer.data(), uLong(buffer.size()), nullptr, 0, nullptr, 0)
                    != UNZ_OK
                || unzGetFilePos64(k.zip, &position) != UNZ_OK)
                continue;
            const QByteArray key = buffer.left(int(info.size_filename));
            if (!k.names.contains(key))
                k.names.insert(key, position);
        }
    }
    auto found = k.names.find(name);
    unz_file_info64 info{};
    if (found == k.names.end() || unzGoToFilePos64(k.zip, &found.value()) != UNZ_OK
        || unzGetCurrentFileInfo64(k.zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK
        || (info.flag & kEncryptedFlag) || info.uncompressed_size < 1
        || info.uncompressed_size > quint64(kMaxEntryBytes))
        return false;
    return readWhole(zipStream(k.zip), qint64(info.uncompressed_size), bytes);
}

// The bytes of the entry whose written path is name, found from where the
// reader stands on, then once more from the start.
bool otherEntry(Kept &k, const QByteArray &name, QByteArray *bytes)
{
    const QString wanted = QString::fromUtf8(name);
    // The reader stands past what was read ahead: a page before it is
    // found from the start.
    k.ahead = Ahead();
    for (int pass = 0; pass < 2; ++pass) {
        if ((!k.reader || pass > 0) && !openReader(k)) {
            k.closeReader();
            return false;
        }
        for (;;) {
            if (k.next > ArchiveAnswers::kMaxEntries)
                break;
            archive_entry *header = nullptr;
            const int result = archive_read_next_header(k.reader, &header);
            if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
                break;
            ++k.next;
            bool utf8 = false;
            const QByteArray raw = entryName(header, &utf8);
            if (archive_entry_filetype(header) != AE_IFREG || archive_entry_hardlink(header)
                || archive_entry_is_encrypted(header) > 0
                || ArchiveAnswers::normalisedPath(utf8 ? QString::fromUtf8(raw) : QString::fromLocal8Bit(raw))
                    != wanted) {
                passOver(k, header);
                continue;
            }
            const qint64 size = archive_entry_size(header);
            if (size < 1 || size > kMaxEntryBytes) {
                passOver(k, header);
                continue;
            }
            k.dataRead = true;
            return readWhole(archiveStream(k), size, bytes);
        }
    }
    k.closeReader();
    return false;
}

}

namespace ArchiveBook {

void offer(quint64 book, int descriptor)
{
    Kept &k = kept();
    if (descriptor < 0)
        return;
    if (k.file >= 0 && k.book == book) {
        close(descriptor);
        return;
    }
    k.close();
    k.file = descriptor;
    k.book = book;
    k.container = containerOf(descriptor);
}

void readAhead(const std::function<bool()> &asked)
{
    Kept &k = kept();
    Ahead &ahead = k.ahead;
    if (ahead.from < 0 || !k.reader)
        return;
    k.buffers.reclaim();
    while (!ahead.ended && !ahead.held && ahead.bytes < ahead.asked.payloadBytes
           && ahead.entries.size() < kEntriesPerAnswer && !asked()) {
        Entry entry;
        const Step stepped = step(k, k.next, ahead.asked, &entry, &ahead.refusal, true);
        if (stepped == Step::Ended) {
            ahead.ended = true;
            break;
        }
        if (stepped == Step::Held) {
            ahead.held = std::move(entry);
            break;
        }
        ahead.bytes += cost(entry);
        ahead.entries.append(std::move(entry));
    }
}

void keptBooks(quint64 (&books)[kKeptBooks])
{
    std::fill(std::begin(books), std::end(books), 0);
    books[0] = kept().file >= 0 ? kept().book : 0;
}

}

Reply scanArchive(const Request &request, QByteArray &bytes, SharedRows &)
{
    const Utf8Names names;
    Reply reply;
    Kept *k = book(request);
    if (!k)
        return reply;
    k->buffers.reclaim();
    Asked asked;
    for (const QByteArray &suffix : bytes.split('\n')) {
        if (suffix.startsWith('!'))
            asked.whole.insert(suffix.mid(1).toLower());
        else if (!suffix.isEmpty())
            asked.suffixes.insert(suffix.toLower());
    }
    const ArchivePart &part = request.archive;
    asked.bytes = part.flags & kWithBytes;
    asked.probe = part.flags & kProbed;
    asked.payloadBytes = qBound<qint64>(1, part.payloadBytes, kMostAsked);
    Scan scan;
    scan.container = k->container;
    if (part.first < 0 || part.first > ArchiveAnswers::kMaxZipEntries + 1)
        return reply;
    if (k->container == Container::None) {
        scan.refusal = Refusal::NotComicArchive;
        scan.done = true;
    } else if (k->container == Container::Zip) {
        scanZip(*k, part, asked, &scan);
    } else {
        scanOther(*k, part, asked, &scan, cpuAllowed(request.policy));
    }
    // The walk's last answer: its buffers go with it.
    if (scan.done)
        k->buffers.clear();
    reply.outcome = Outcome::Done;
    reply.payload = ArchiveAnswers::pieces(scan);
    return reply;
}

Reply drawArchivePage(const Request &request, QByteArray &bytes, SharedRows &rows)
{
    const Utf8Names names;
    Reply reply;
    Kept *k = book(request);
    if (!k || bytes.isEmpty() || k->container == Container::None)
        return reply;
    QByteArray entry;
    const bool found = k->container == Container::Zip ? zipEntry(*k, bytes, &entry) : otherEntry(*k, bytes, &entry);
    if (!found)
        return reply;
    const BlankHeap::Scope blank(true);
    return readPicture(request, entry, rows);
}
