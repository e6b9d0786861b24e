#pragma once

#include <QString>
#include <QVector>

#include <initializer_list>
#include <utility>

// A book's chapter ids by reading position, the lookups of a map of position
// to id without a node per chapter: a book of many chapters holds a pointer
// for each (the ids are shared with the order map).
class ChapterPositions
{
public:
    class const_iterator
    {
    public:
        explicit const_iterator(const QString *id = nullptr) : m_id(id) {}
        const QString &value() const { return *m_id; }
        const QString &operator*() const { return *m_id; }
        bool operator==(const const_iterator &other) const { return m_id == other.m_id; }
        bool operator!=(const const_iterator &other) const { return m_id != other.m_id; }

    private:
        const QString *m_id;
    };

    ChapterPositions() = default;
    ChapterPositions(std::initializer_list<std::pair<int, QString>> ids)
    {
        for (const auto &id : ids)
            insert(id.first, id.second);
    }

    // Positions are those of the chapter list, from 0; a later id at a
    // position replaces the earlier.
    void insert(int position, const QString &id)
    {
        if (position < 0 || id.isNull())
            return;
        if (position >= m_ids.size())
            m_ids.resize(position + 1);
        m_ids[position] = id;
    }
    void clear() { m_ids.clear(); }
    bool contains(int position) const
    {
        return position >= 0 && position < m_ids.size() && !m_ids.at(position).isNull();
    }
    QString value(int position) const { return contains(position) ? m_ids.at(position) : QString(); }
    const_iterator constFind(int position) const
    {
        return contains(position) ? const_iterator(&m_ids.at(position)) : const_iterator();
    }
    const_iterator constEnd() const { return const_iterator(); }
    const_iterator cend() const { return const_iterator(); }

private:
    QVector<QString> m_ids;   // null where no chapter is
};
