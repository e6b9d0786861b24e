/*
 * Keeps paragraphs in a compact byte encoding spread over a list of blocks, and decodes them back
 * in order. Each paragraph is written as a bitmask of the fields that differ from a default
 * Paragraph, then those fields, then its chunk count and each chunk in the same way. Writer and
 * Reader share the same field lists, so both sides use the same bit and byte order.
 * Fb2PackedParagraphs tracks the paragraph count, the chunk count and a read offset into its first
 * block; takeFront decodes from that offset and drops blocks once they are used up.
 */
#include "fb2packedparagraphs.h"

#include <cstring>

namespace {

// A block is closed past this size, so no growth copies a whole chapter.
const int BlockBytes = 64 * 1024;

// Every field, in one list for writing and reading.
#define FIELD(name) io(item.name, defaults.name)

// The order of the FIELD list sets both the mask bit and the byte order. The mask is a quint32, so
// each list fits in 32 bits: 26 fields here and 13 for chunks.
template <class Io, class P>
void paragraphFields(Io &io, P &item)
{
    static const Paragraph defaults;
    FIELD(kind); FIELD(headingLevel); FIELD(firstGlyphIndex); FIELD(startProgressIndex);
    FIELD(progressWeight); FIELD(alignment); FIELD(textIndent); FIELD(marginLeft);
    FIELD(marginRight); FIELD(spaceBefore); FIELD(spaceAfter); FIELD(lineHeight);
    FIELD(bgColor); FIELD(documentBgColor); FIELD(preformatted); FIELD(tableId);
    FIELD(tableRow); FIELD(tableColumn); FIELD(tableColumnCount); FIELD(tableHeader);
    FIELD(footnoteId); FIELD(imageId); FIELD(imageWidth); FIELD(imageHeight); FIELD(hCenter);
    FIELD(vCenter);
}

template <class Io, class C>
void chunkFields(Io &io, C &item)
{
    static const TextChunk defaults;
    FIELD(text); FIELD(bold); FIELD(italic); FIELD(underline); FIELD(strikethrough);
    FIELD(fontDelta); FIELD(fontScale); FIELD(fontFamily); FIELD(color); FIELD(highlightColor);
    FIELD(fontWeight); FIELD(vertAlign); FIELD(anchorHref);
}

#undef FIELD

template <class V>
bool differs(const V &a, const V &b) { return !(a == b); }
// Floats are compared bit for bit, so -0.0 is written and NaN is not written every time.
bool differs(float a, float b) { return std::memcmp(&a, &b, sizeof a) != 0; }
// A null text and an empty one are bound differently.
bool differs(const QString &a, const QString &b)
{
    // A null string is written as 0 and an empty one as 1, so an empty value is written when the
    // default is null.
    return a.isNull() != b.isNull() || a != b;
}

class Writer
{
public:
    explicit Writer(QByteArray &out) : m_out(out) {}

    void paragraph(const Paragraph &p)
    {
        write(p, paragraphFields<Writer, const Paragraph>);
        varint(quint64(p.chunks.size()));
        for (const TextChunk &chunk : p.chunks)
            write(chunk, chunkFields<Writer, const TextChunk>);
    }

    template <class V>
    void operator()(const V &value, const V &defaultValue)
    {
        // The first pass only builds the mask; the second writes the values of the masked fields.
        if (m_counting) {
            if (differs(value, defaultValue))
                m_mask |= quint32(1) << m_bit;
        } else if (m_mask & (quint32(1) << m_bit)) {
            put(value);
        }
        ++m_bit;
    }

private:
    // Fields unlike the default's, after a mask of which they are.
    template <class T, class F>
    void write(const T &item, F fields)
    {
        m_mask = 0;
        m_bit = 0;
        m_counting = true;
        fields(*this, item);
        varint(m_mask);
        m_bit = 0;
        m_counting = false;
        fields(*this, item);
    }

    void varint(quint64 value)
    {
        // Seven bits are written per byte, lowest first, with the high bit marking that more bytes
        // follow: 300 becomes 0xAC 0x02.
        while (value >= 0x80) {
            m_out.append(char(value | 0x80));
            value >>= 7;
        }
        m_out.append(char(value));
    }
    // Zigzag encoding keeps small negative numbers short: -1 becomes 1, 1 becomes 2, -2 becomes 3.
    void put(qint64 v) { varint((quint64(v) << 1) ^ quint64(v >> 63)); }
    void put(int v) { put(qint64(v)); }
    void put(bool v) { m_out.append(char(v)); }
    void put(float v) { m_out.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void put(const QString &v)
    {
        // The length plus one is written, then the raw UTF-16 units at two bytes each, so "ab"
        // takes a length byte of 3 and 4 data bytes.
        varint(v.isNull() ? 0 : quint64(v.size()) + 1);
        m_out.append(reinterpret_cast<const char *>(v.constData()), v.size() * 2);
    }

    QByteArray &m_out;
    quint32 m_mask = 0;
    int m_bit = 0;
    bool m_counting = false;
};

class Reader
{
public:
    Reader(const QByteArray &in, int offset) : m_data(in.constData()), m_pos(offset) {}

    int position() const { return m_pos; }

    Paragraph paragraph()
    {
        Paragraph p;
        read(p, paragraphFields<Reader, Paragraph>);
        const int chunks = int(varint());
        // New chunks start default-constructed, so any field missing from a mask keeps its
        // default.
        p.chunks.resize(chunks);
        for (TextChunk &chunk : p.chunks)
            read(chunk, chunkFields<Reader, TextChunk>);
        return p;
    }

    template <class V>
    void operator()(V &value, const V &)
    {
        if (m_mask & (quint32(1) << m_bit))
            get(value);
        ++m_bit;
    }

private:
    template <class T, class F>
    void read(T &item, F fields)
    {
        m_mask = quint32(varint());
        m_bit = 0;
        fields(*this, item);
    }

    quint64 varint()
    {
        quint64 value = 0;
        for (int shift = 0;; shift += 7) {
            const quint8 byte = quint8(m_data[m_pos++]);
            value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
    }
    void get(qint64 &v)
    {
        const quint64 u = varint();
        // This undoes the zigzag encoding: 3 becomes -2 and 2 becomes 1.
        v = qint64(u >> 1) ^ -qint64(u & 1);
    }
    void get(int &v)
    {
        qint64 wide = 0;
        get(wide);
        v = int(wide);
    }
    void get(bool &v) { v = m_data[m_pos++] != 0; }
    void get(float &v)
    {
        std::memcpy(&v, m_data + m_pos, sizeof v);
        m_pos += int(sizeof v);
    }
    void get(QString &v)
    {
        const quint64 stored = varint();
        // A stored 0 leaves the string as it was constructed.
        if (stored == 0)
            return;
        const int size = int(stored - 1);
        v.resize(size);
        std::memcpy(v.data(), m_data + m_pos, size_t(size) * 2);
        m_pos += size * 2;
    }

    const char *m_data;
    int m_pos;
    quint32 m_mask = 0;
    int m_bit = 0;
};

// All the paragraphs go into one block, however large it grows.
QByteArray encoded(const QVector<Paragraph> &paragraphs)
{
    QByteArray block;
    Writer writer(block);
    for (const Paragraph &p : paragraphs)
        writer.paragraph(p);
    return block;
}

}

void Fb2PackedParagraphs::append(const QVector<Paragraph> &paragraphs)
{
    for (const Paragraph &p : paragraphs) {
        // The size is checked before writing, so a block can exceed BlockBytes by one paragraph.
        if (m_blocks.isEmpty() || m_blocks.last().size() >= BlockBytes) {
            m_blocks.append(QByteArray());
            // A chapter's first block grows with what it holds: a book of
            // many small chapters must not hold a whole block for each.
            if (m_blocks.size() > 1)
                m_blocks.last().reserve(BlockBytes + 1024);
        }
        Writer(m_blocks.last()).paragraph(p);
        m_chunks += p.chunks.size();
    }
    m_size += paragraphs.size();
}

void Fb2PackedParagraphs::append(Fb2PackedParagraphs &&other)
{
    if (other.m_size == 0)
        return;
    // The part of the other store already read is cut off so its blocks start at a paragraph,
    // since only this store's read offset is kept.
    if (other.m_readOffset > 0)
        other.m_blocks.first().remove(0, other.m_readOffset);
    m_blocks += other.m_blocks;
    m_size += other.m_size;
    m_chunks += other.m_chunks;
    other = Fb2PackedParagraphs();
}

void Fb2PackedParagraphs::prepend(const QVector<Paragraph> &paragraphs)
{
    if (paragraphs.isEmpty())
        return;
    // The new block becomes the first one, so the read offset must no longer point into the old
    // first block.
    if (!m_blocks.isEmpty() && m_readOffset > 0) {
        m_blocks.first().remove(0, m_readOffset);
        m_readOffset = 0;
    }
    m_blocks.prepend(encoded(paragraphs));
    for (const Paragraph &p : paragraphs)
        m_chunks += p.chunks.size();
    m_size += paragraphs.size();
}

QVector<Paragraph> Fb2PackedParagraphs::takeFront(int count)
{
    QVector<Paragraph> out;
    out.reserve(qMin(count, m_size));
    // This returns fewer than count paragraphs when the store runs out. The offset is saved so a
    // partly read block resumes on the next call.
    while (out.size() < count && m_size > 0) {
        const QByteArray &block = m_blocks.first();
        Reader reader(block, m_readOffset);
        while (out.size() < count && reader.position() < block.size()) {
            out.append(reader.paragraph());
            m_chunks -= out.last().chunks.size();
            --m_size;
        }
        m_readOffset = reader.position();
        if (m_readOffset >= block.size()) {
            m_blocks.removeFirst();
            m_readOffset = 0;
        }
    }
    return out;
}
