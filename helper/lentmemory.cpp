#include "lentmemory.h"

#include <QFile>
#include <QHash>

#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace DecodeService {
namespace Internal {

namespace {

// Pictures' rows in memory of ours that a helper can be lent, so that the
// next picture of that size is written where it is read: when its image
// comes back as the one to reuse, its memory goes with the request. Sealed
// at its size, so no helper can make reading it fault; a helper only ever
// writes pixels there, and only ever one helper: none sees a picture
// another read. A helper lets the memory go before it answers in it, and
// the answer stands only once it holds it no more: nothing it does then
// repaints the picture. A helper that answered otherwise may keep it
// mapped: one let go is sealed against writing, which tells it to unmap
// it. By the rows' address, while an image stands on them.
struct LentMemory {
    int file = -1;
    uchar *rows = nullptr;
    size_t length = 0;
    // The helper it went to (0: none yet).
    pid_t helper = 0;
};

// Beyond these, pictures get plain memory: each holds a descriptor, and
// memory of this kind is not shared with the heap's other uses.
constexpr int kMostLendable = kKeptLentMemories;

std::mutex lentMutex;
// Never destroyed: images may outlive it at exit.
QHash<const uchar *, LentMemory *> &lentMemories = *new QHash<const uchar *, LentMemory *>;

void releaseLent(void *info)
{
    auto *memory = static_cast<LentMemory *>(info);
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        lentMemories.remove(memory->rows);
    }
    // Its pages go now, whatever a helper still maps. Before the seal,
    // which forbids this too.
    fallocate(memory->file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(memory->length));
    fcntl(memory->file, F_ADD_SEALS, F_SEAL_FUTURE_WRITE);
    munmap(memory->rows, memory->length);
    close(memory->file);
    delete memory;
}

// Null when no such memory could be made.
QImage lendableImage(int width, int height, QImage::Format format, int bytesPerLine)
{
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        if (lentMemories.size() >= kMostLendable)
            return QImage();
    }
    const size_t length = size_t(bytesPerLine) * size_t(height);
    const int file = memfd_create("quillora-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0)
        return QImage();
    if (ftruncate(file, off_t(length)) != 0
        || fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        close(file);
        return QImage();
    }
    void *at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file, 0);
    if (at == MAP_FAILED) {
        close(file);
        return QImage();
    }
    auto *memory = new LentMemory{file, static_cast<uchar *>(at), length, 0};
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        lentMemories.insert(memory->rows, memory);
    }
    return QImage(memory->rows, width, height, bytesPerLine, format, &releaseLent, memory);
}

// True when image stands on memory another helper than that one may still write.
bool lentElsewhere(const QImage &image, pid_t helper)
{
    const std::lock_guard<std::mutex> lock(lentMutex);
    const LentMemory *memory = lentMemories.value(image.constBits());
    return memory && memory->helper && memory->helper != helper;
}

// The helper's descriptors, as letGo reads them. A helper is closed to
// other processes: only a program that may trace any of the user's (root)
// reads them, and lends none otherwise.
DIR *descriptorsOf(pid_t helper)
{
    const QByteArray folder = "/proc/" + QByteArray::number(helper) + "/fd";
    return opendir(folder.constData());
}

}

// The memory under image, to be lent to that helper, when it is one of
// ours, whole, that nothing else shares and no other helper had, and when
// what the helper holds can be seen; -1 otherwise.
int lentFile(const QImage &image, pid_t helper)
{
    if (image.isNull() || !image.isDetached() || !answerFormat(image.format())
        || image.bytesPerLine() != rowBytes(image.width(), image.format()))
        return -1;
    DIR *seen = descriptorsOf(helper);
    if (!seen)
        return -1;
    closedir(seen);
    const std::lock_guard<std::mutex> lock(lentMutex);
    LentMemory *memory = lentMemories.value(image.constBits());
    if (!memory || size_t(image.sizeInBytes()) != memory->length || (memory->helper && memory->helper != helper))
        return -1;
    memory->helper = helper;
    return memory->file;
}

// Whether the helper holds the memory under image no longer, mapped or as a
// descriptor: then nothing it does can change what stands there. Asked once
// it answered in that memory, which it lets go before.
bool letGo(const QImage &image, pid_t helper)
{
    struct stat lent {};
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        const LentMemory *memory = lentMemories.value(image.constBits());
        if (!memory || fstat(memory->file, &lent) != 0)
            return false;
    }
    DIR *fds = descriptorsOf(helper);
    if (!fds)
        return false;
    bool held = false;
    while (const dirent *entry = readdir(fds)) {
        struct stat file {};
        held = held
            || (entry->d_name[0] != '.' && fstatat(dirfd(fds), entry->d_name, &file, 0) == 0
                && file.st_dev == lent.st_dev && file.st_ino == lent.st_ino);
    }
    closedir(fds);
    QFile maps(QStringLiteral("/proc/%1/maps").arg(helper));
    if (held || !maps.open(QIODevice::ReadOnly))
        return false;
    // "start-end perms offset major:minor inode path": the memory's device
    // and inode, then the spaces before its name.
    const QByteArray mapped = ' ' + QByteArray::number(major(lent.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(minor(lent.st_dev), 16).rightJustified(2, '0') + ' '
        + QByteArray::number(quint64(lent.st_ino)) + ' ';
    return !maps.readAll().contains(mapped);
}

// An image of the answer's size and format: reuse when it is one and no
// other image shares it (nor another helper), else a new one, a picture's
// in memory a helper can later be lent.
QImage answerImage(const Answer &answer, QImage &reuse, bool lendable, pid_t helper)
{
    const QImage::Format format = QImage::Format(answer.imageFormat);
    QImage image;
    if (reuse.width() == answer.width && reuse.height() == answer.height && reuse.format() == format
        && reuse.bytesPerLine() == answer.bytesPerLine && reuse.isDetached() && !lentElsewhere(reuse, helper))
        image = std::move(reuse);
    if (image.isNull() && lendable && qint64(answer.bytesPerLine) * answer.height >= kSharedFromBytes)
        image = lendableImage(answer.width, answer.height, format, answer.bytesPerLine);
    if (image.isNull())
        image = QImage(answer.width, answer.height, format);
    if (image.bytesPerLine() != answer.bytesPerLine)
        return QImage();
    return image;
}

// The kinds whose answers may be written into memory the program lends.
bool lendsRows(Kind kind)
{
    return kind == Kind::Picture || kind == Kind::Drawing || kind == Kind::ArchivePage;
}

// The rows copied from the start of the helper's memory, which it may keep
// for its next answers (so no image of ours may stand on it), mapped for
// as long as the helper keeps it, no more of it than the rows: a memory
// larger than the helper ever keeps for them is refused unmapped. Null
// when the memory is not a sealed file that holds them.
QImage readRows(int descriptor, const Answer &answer, QImage &reuse, bool lendable, pid_t helper,
                std::shared_ptr<const HelperProcess::RowsMapping> &mapping)
{
    struct stat file {};
    const qint64 bytes = qint64(answer.bytesPerLine) * answer.height;
    const int seals = fcntl(descriptor, F_GET_SEALS);
    if (fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < bytes
        || file.st_size > sharedBytesAtMost(bytes) || seals < 0 || !(seals & F_SEAL_SHRINK))
        return QImage();
    // Sealed against shrinking: every byte mapped stays there.
    if (!mapping || mapping->device != file.st_dev || mapping->inode != file.st_ino
        || qint64(mapping->length) < bytes) {
        mapping.reset();
        void *at = mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED | MAP_POPULATE, descriptor, 0);
        if (at == MAP_FAILED)
            return QImage();
        mapping = std::make_shared<const HelperProcess::RowsMapping>(static_cast<const uchar *>(at),
                                                                     size_t(bytes), file.st_dev, file.st_ino);
    }
    QImage image = answerImage(answer, reuse, lendable, helper);
    if (!image.isNull())
        memcpy(image.bits(), mapping->rows, size_t(bytes));
    // The helper lets a large answer's memory go: so does the program.
    if (qint64(mapping->length) > kKeptRowsBytes)
        mapping.reset();
    return image;
}

}
}
