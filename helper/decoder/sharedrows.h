#pragma once

#include <QImage>
#include <QSize>

#include <cstddef>
#include <sys/types.h>
#include <vector>

// Memory an answer's rows are written into and that the program then reads
// at once: no copy through the socket. Sealed at its size before the
// program sees it, so that it cannot shrink under a reader. It is kept for
// the helper's next answers, which would otherwise zero and fault it in
// again, up to a page's size, until the program lends its own: from then on
// an answer not written there goes on the socket from memory given back at
// once, so that no picture stands in both processes for longer than it is
// sent. The helper's idle end gives it back.
class SharedRows
{
public:
    SharedRows() = default;
    ~SharedRows();
    SharedRows(const SharedRows &) = delete;
    SharedRows &operator=(const SharedRows &) = delete;

    // An image over this memory (grown when it is too small) of that size
    // and format, its start; null when none could be made. Blank, unless
    // the caller writes every byte of it itself (overwritten): a decoder
    // that leaves rows unwritten must not show what an earlier answer left
    // there. The memory the program lent for this request comes first when
    // it has exactly that size and format.
    QImage image(const QSize &size, QImage::Format format, bool overwritten = false);
    // True when image is the last one over this memory or the lent one, whole.
    bool holds(const QImage &image) const;
    // Whether rows of that many bytes made elsewhere are copied here for the
    // program: when the memory is here already, or from the second such
    // answer on. A helper that answers once (a page turn's, whose helper
    // ends idle before the next; an import's cover) sends its rows on the
    // socket: memory made, zeroed and mapped on both sides for one answer
    // costs several times the socket's copy.
    bool takesCopy(qint64 bytes);
    // The program's own memory for this request's rows, for an answer of
    // exactly that size and format: the rows it reads in place, with no copy.
    // The descriptor is ours to close; refused when it is no sealed memory
    // that holds them. One its answer was not written in stays mapped, as
    // the program may lend it again, until the program marks it gone
    // (sealed against writing) or more were lent since.
    void lend(int file, const QSize &size, QImage::Format format);
    bool holdsLent(const QImage &image) const;
    // Before an answer in the lent memory: it is unmapped and its descriptor
    // closed, so that nothing here can change the answer once the program
    // has it (the program makes sure).
    void letGoLent();
    // After the answer: no image of the next request goes to the lent memory.
    void giveBack();
    // Memories the program let go are unmapped: their pages would be only ours.
    void forgetGone();
    int descriptor() const { return m_file; }
    // Whether this memory outlives the answer written in it, which then goes
    // with its descriptor; else on the socket.
    bool keeps() const { return !m_programLends; }
    // Between requests: memory past what is kept goes back, and all of it
    // once the program lends its own.
    void trim();

private:
    void release();

    int m_file = -1;
    uchar *m_rows = nullptr;
    size_t m_capacity = 0;
    size_t m_used = 0;
    bool m_programLends = false;
    int m_copiesAsked = 0;

    struct Lent {
        dev_t device;
        ino_t inode;
        int file;
        uchar *rows;
        size_t length;
    };
    void forget(size_t index);

    // Most recently lent last.
    std::vector<Lent> m_lent;
    // This request's, over the start of a lent memory.
    uchar *m_lentRows = nullptr;
    size_t m_lentLength = 0;
    QSize m_lentSize;
    QImage::Format m_lentFormat = QImage::Format_Invalid;
};
