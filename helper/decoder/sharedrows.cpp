/*
 * Holds the memory an answer's rows are written into for the program. It is either a sealed memory
 * file of its own, grown in steps and reused across answers, or memories the program lent, kept
 * mapped in a short list with the most recent last and matched by device and inode. image prefers
 * this request's lent memory when its size and format match exactly, then its own, and otherwise
 * makes a new one. Once anything has been lent, keeps turns false and trim gives its own memory
 * back.
 */
#include "sharedrows.h"

#include "decodewire.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

SharedRows::~SharedRows()
{
    // Forgetting from the back means each erase shifts no entry still to be visited.
    while (!m_lent.empty())
        forget(m_lent.size() - 1);
    release();
}

namespace {

// Memory is taken in steps of this, so that pages of one book, which differ
// by a few rows, share it; the program refuses more.
constexpr size_t kStep = size_t(DecodeWire::kSharedStepBytes);
constexpr size_t kKeptLent = size_t(DecodeWire::kKeptLentMemories);
// MADV_POPULATE_WRITE, which older C libraries do not name.
constexpr int kPopulateWrite = 23;

}

void SharedRows::release()
{
    if (m_rows)
        munmap(m_rows, m_capacity);
    if (m_file >= 0)
        close(m_file);
    m_rows = nullptr;
    m_file = -1;
    m_capacity = 0;
    m_used = 0;
}

void SharedRows::trim()
{
    if (m_capacity > size_t(DecodeWire::kKeptRowsBytes) || !keeps())
        release();
}

QImage SharedRows::image(const QSize &size, QImage::Format format, bool overwritten)
{
    const qint64 line = DecodeWire::rowBytes(size.width(), format);
    const qint64 bytes = DecodeWire::declaredBytes(line, size.height());
    // Rejects empty sizes, formats answerFormat refuses, and byte counts too large for the int
    // stride and size that QImage takes.
    if (size.isEmpty() || !DecodeWire::answerFormat(format) || bytes > std::numeric_limits<int>::max())
        return QImage();
    if (m_lentRows && size == m_lentSize && format == m_lentFormat) {
        // Only this answer's bytes are zeroed; the rest of the memory is never part of the image.
        if (!overwritten)
            memset(m_lentRows, 0, size_t(bytes));
        return QImage(m_lentRows, size.width(), size.height(), int(line), format);
    }
    if (m_rows && size_t(bytes) <= m_capacity) {
        // m_used records this image's size, so holds matches only the latest image and not an
        // earlier, larger one.
        m_used = size_t(bytes);
        if (!overwritten)
            memset(m_rows, 0, size_t(bytes));
        return QImage(m_rows, size.width(), size.height(), int(line), format);
    }
    release();
    // Rounded up to whole steps: with a step of S, S+1 bytes take 2S.
    const size_t capacity = (size_t(bytes) + kStep - 1) / kStep * kStep;
    m_file = memfd_create("quillora-rows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Sealed against shrinking and growing, and then against further seals, before the program
    // sees it; on any failure the half-made descriptor is closed.
    if (m_file < 0 || ftruncate(m_file, off_t(capacity)) != 0
        || fcntl(m_file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        release();
        return QImage();
    }
    // Populated at once: one call instead of a fault for every page.
    void *at = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_file, 0);
    if (at == MAP_FAILED) {
        release();
        return QImage();
    }
    m_rows = static_cast<uchar *>(at);
    m_capacity = capacity;
    m_used = size_t(bytes);
    return QImage(m_rows, size.width(), size.height(), int(line), format);
}

bool SharedRows::holds(const QImage &image) const
{
    return holdsLent(image) || (m_rows && image.constBits() == m_rows && size_t(image.sizeInBytes()) == m_used);
}

bool SharedRows::takesCopy(qint64 bytes)
{
    // The first answer that finds no memory here makes the count 1 and goes on the socket; the
    // second makes it 2 and is copied. Once the program lends, no answer is copied here.
    return keeps() && ((m_rows && size_t(bytes) <= m_capacity) || ++m_copiesAsked > 1);
}

void SharedRows::lend(int file, const QSize &size, QImage::Format format)
{
    giveBack();
    forgetGone();
    const qint64 bytes = DecodeWire::declaredBytes(DecodeWire::rowBytes(size.width(), format), size.height());
    struct stat info {};
    // F_SEAL_FUTURE_WRITE is how the program marks a memory it has let go, so such a memory is
    // refused like one that is not sealed at all.
    const int seals = fcntl(file, F_GET_SEALS);
    // Sealed against shrinking: no write here can fault past its end.
    if (size.isEmpty() || !DecodeWire::answerFormat(format) || bytes > std::numeric_limits<int>::max()
        || fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < bytes || seals < 0
        || !(seals & F_SEAL_SHRINK) || (seals & F_SEAL_FUTURE_WRITE)) {
        close(file);
        return;
    }
    size_t found = m_lent.size();
    // If the same file is mapped but too short, it is unmapped and mapped again at the new length.
    for (size_t i = 0; i < m_lent.size(); ++i) {
        if (m_lent[i].device == info.st_dev && m_lent[i].inode == info.st_ino)
            found = i;
    }
    if (found < m_lent.size() && m_lent[found].length < size_t(bytes)) {
        forget(found);
        found = m_lent.size();
    }
    if (found < m_lent.size()) {
        close(file);
        // The existing mapping already covers this file, so the new descriptor is closed and the
        // entry is moved to the back as the most recently lent.
        std::rotate(m_lent.begin() + qptrdiff(found), m_lent.begin() + qptrdiff(found) + 1, m_lent.end());
    } else {
        void *at = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        if (at == MAP_FAILED) {
            close(file);
            return;
        }
        // Mapped anew for each answer: one call instead of a write fault on
        // every page (a kernel without it faults them in as they come).
        madvise(at, size_t(bytes), kPopulateWrite);
        m_lent.push_back(Lent{info.st_dev, info.st_ino, file, static_cast<uchar *>(at), size_t(bytes)});
        size_t kept = 0;
        for (const Lent &lent : m_lent)
            kept += lent.length;
        // The oldest memories are dropped while there are too many or their total is over the
        // limit, but the one just lent always stays.
        while (m_lent.size() > 1 && (m_lent.size() > kKeptLent || kept > size_t(DecodeWire::kKeptRowsBytes))) {
            kept -= m_lent.front().length;
            forget(0);
        }
    }
    m_programLends = true;
    m_lentRows = m_lent.back().rows;
    m_lentLength = size_t(bytes);
    m_lentSize = size;
    m_lentFormat = format;
}

void SharedRows::forgetGone()
{
    // Walking downward keeps the remaining indices valid as entries are erased.
    for (size_t i = m_lent.size(); i-- > 0;) {
        const int seals = fcntl(m_lent[i].file, F_GET_SEALS);
        if (seals < 0 || (seals & F_SEAL_FUTURE_WRITE))
            forget(i);
    }
}

void SharedRows::forget(size_t index)
{
    munmap(m_lent[index].rows, m_lent[index].length);
    close(m_lent[index].file);
    m_lent.erase(m_lent.begin() + qptrdiff(index));
}

bool SharedRows::holdsLent(const QImage &image) const
{
    return m_lentRows && image.constBits() == m_lentRows && image.size() == m_lentSize
        && image.format() == m_lentFormat && size_t(image.sizeInBytes()) == m_lentLength;
}

void SharedRows::letGoLent()
{
    // The loop does nothing when no lent memory was chosen for this request.
    for (size_t i = m_lent.size(); m_lentRows && i-- > 0;) {
        if (m_lent[i].rows == m_lentRows)
            forget(i);
    }
    giveBack();
}

void SharedRows::giveBack()
{
    m_lentRows = nullptr;
    m_lentLength = 0;
    m_lentSize = QSize();
    m_lentFormat = QImage::Format_Invalid;
}
