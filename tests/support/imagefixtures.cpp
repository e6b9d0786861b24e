/*
 * Builds test fixtures and measures the test process itself. Images are drawn and encoded with Qt,
 * and a PNG is written by hand to decode to a huge black image while staying small. ZIP and
 * libarchive files are made from FixtureEntry lists. Other helpers read /proc for peak memory and
 * open descriptors. resetPeakMemory restarts the kernel's high-water mark, so a later
 * peakMemoryKiB measures only from that point; no other state is shared.
 */
#include "imagefixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QThreadPool>
#include <QtEndian>

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <zip.h>
#include <zlib.h>

#include <future>

QByteArray encodedImage(const QImage &image, const char *format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

QImage scene(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(250, 220, 120));
    gradient.setColorAt(1, QColor(30, 60, 160));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(200, 40, 40));
    painter.drawEllipse(QRectF(width * 0.1, height * 0.2, width * 0.5, height * 0.3));
    painter.fillRect(QRectF(width * 0.55, height * 0.6, width * 0.3, height * 0.3), QColor(20, 140, 60));
    return image;
}

// Each pixel adds its red, green and blue differences. The division by three times the pixel count
// gives a per-channel mean: one pixel of a 1x1 pair off by 30 in red alone gives 10. b is read at
// a's size.
double meanDifference(const QImage &a, const QImage &b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

QImage madeOnPoolThread(const std::function<QImage()> &make)
{
    // Capturing by reference holds because made.get() blocks until the task has set the value, so
    // this frame outlives the lambda.
    std::promise<QImage> result;
    std::future<QImage> made = result.get_future();
    QThreadPool::globalInstance()->start([&] { result.set_value(make()); });
    return made.get();
}

QByteArray pngBomb(int width, int height)
{
    // Rows (a filter byte and black pixels) deflated one by one, so the raw
    // image never exists in memory; all of them fit the output buffer.
    const QByteArray row(1 + 3 * width, '\0');
    // One row is a filter byte plus three bytes per pixel. The buffer assumes at least a 256:1
    // ratio, with 64 KiB at minimum. For example, 10000 x 10000 gives 30001 * 10000 / 256, about
    // 1.17 MB.
    QByteArray idat(qMax(1 << 16, int(qint64(row.size()) * height / 256)), '\0');
    z_stream z = {};
    deflateInit(&z, Z_BEST_COMPRESSION);
    z.next_out = reinterpret_cast<Bytef *>(idat.data());
    z.avail_out = uInt(idat.size());
    for (int y = 0; y < height; ++y) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.constData()));
        z.avail_in = uInt(row.size());
        // Z_FINISH on the last row ends the stream, so total_out is then the whole compressed
        // length.
        deflate(&z, y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
    }
    idat.resize(int(z.total_out));
    deflateEnd(&z);

    // Compression, filter and interlace bytes stay 0, the only values PNG allows for the first
    // two.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(width), header.data());
    qToBigEndian<quint32>(quint32(height), header.data() + 4);
    header[8] = 8; // bit depth
    header[9] = 2; // RGB
    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    const QPair<const char *, QByteArray> chunks[] = {{"IHDR", header}, {"IDAT", idat}, {"IEND", {}}};
    for (const auto &chunk : chunks) {
        // The CRC covers the chunk type and data; the length word counts the data alone.
        const QByteArray body = chunk.first + chunk.second;
        char word[4];
        qToBigEndian<quint32>(quint32(chunk.second.size()), word);
        png.append(word, 4).append(body);
        qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))), word);
        png.append(word, 4);
    }
    return png;
}

qint64 statusKiB(const QString &process, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmHWM:    12345 kB" gives 12345.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

qint64 peakMemoryKiB()
{
    // VmHWM follows resetPeakMemory(); the kernel's own count does not.
    const qint64 peak = statusKiB(QStringLiteral("self"), "VmHWM");
    if (peak >= 0)
        return peak;
    // Used when /proc cannot be read; on Linux ru_maxrss is already in KiB.
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void resetPeakMemory()
{
    // Writing "5" asks Linux to reset the VmHWM peak to the present resident size.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

int openFilesBelow(const QString &folder)
{
    // canonicalPath matches the resolved descriptor targets, and the slash keeps "/a/b" from
    // counting "/a/bc". A folder that does not exist gives an empty path, so the prefix becomes
    // "/".
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    int count = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        count += fd.symLinkTarget().startsWith(prefix) ? 1 : 0;
    return count;
}

bool writeZip(const QString &path, const QVector<FixtureEntry> &entries, int level)
{
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    bool ok = zip != nullptr;
    for (const FixtureEntry &e : entries) {
        zip_fileinfo info = {};
        // Level 0 stores entries uncompressed (method 0). After the first failure, later entries
        // are skipped, but the loop still runs.
        ok = ok && zipOpenNewFileInZip64(zip, e.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         level == 0 ? 0 : Z_DEFLATED, level, 0) == ZIP_OK
             && zipWriteInFileInZip(zip, e.data.constData(), unsigned(e.data.size())) == ZIP_OK
             && zipCloseFileInZip(zip) == ZIP_OK;
    }
    // The file is closed whenever it was opened, even after an entry failed.
    return zip && zipClose(zip, nullptr) == ZIP_OK && ok;
}

bool writeArchive(const QString &path, const QString &kind, const QVector<FixtureEntry> &entries)
{
    struct archive *a = archive_write_new();
    // "<format>" or "tar<.filter>": the tar formats by name, pax otherwise.
    QString format = kind.section(QLatin1Char('.'), 0, 0);
    QString filter = kind.section(QLatin1Char('.'), 1);
    // "tar.gz" becomes format tar, written as restricted pax, with filter gzip. A format
    // libarchive does not know also falls back to pax.
    format = format == QLatin1String("7z") ? QStringLiteral("7zip") : format;
    filter = filter == QLatin1String("gz") ? QStringLiteral("gzip") : filter == QLatin1String("bz2") ? QStringLiteral("bzip2") : filter;
    if (format == QLatin1String("tar") || archive_write_set_format_by_name(a, format.toLatin1().constData()) != ARCHIVE_OK)
        archive_write_set_format_pax_restricted(a);
    if (!filter.isEmpty())
        archive_write_add_filter_by_name(a, filter.toLatin1().constData());
    bool ok = archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    for (const FixtureEntry &e : entries) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.constData());
        archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, e.directory ? 0755 : 0644);
        archive_entry_set_size(entry, e.data.size());
        ok = ok && archive_write_header(a, entry) == ARCHIVE_OK
             && (e.data.isEmpty() || archive_write_data(a, e.data.constData(), size_t(e.data.size())) == e.data.size());
        archive_entry_free(entry);
    }
    // Closing runs regardless of ok, so the file is finished and freed even when an entry failed.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}
