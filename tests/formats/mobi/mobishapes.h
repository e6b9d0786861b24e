#pragma once

// KF8 navigation tables whose size the book decides: the tests check what
// each reads as, the benchmarks how its time grows against the same number
// of entries written plainly. Header-only, shared by both.

#include "mobiindex.h"

#include <QByteArray>

struct MobiNcxShape
{
    MobiIndexTable skeletons;
    MobiIndexTable fragments;
    MobiIndexTable ncx;
};

// Depth of the parent chain of the hostile shape, past what titles read.
constexpr int MobiShapeChain = 40;
// Length of the one label its entries share, in characters.
constexpr int MobiShapeLabel = 60000;

// One part of one fragment. Plain: n entries side by side, each its own
// short title. Hostile: a chain of MobiShapeChain parents "P0" ... then n
// entries under the deepest, all naming one long label of words and line
// breaks. Every entry has its own place, so none merges.
inline MobiNcxShape mobiNcxShape(int n, bool hostile)
{
    MobiNcxShape shape;
    shape.skeletons.entries.append({"SKEL", {{1, {1}}, {6, {0, 5}}}});
    shape.fragments.cncx.insert(0, QStringLiteral("aid"));
    shape.fragments.entries.append({"5", {{2, {0}}, {3, {0}}, {4, {0}}, {6, {0, 1}}}});
    const auto add = [&shape](quint32 title, quint32 offset, int parent) {
        MobiIndexEntry entry{"n", {{3, {title}}, {6, {0, offset}}}};
        if (parent >= 0)
            entry.tags.insert(21, {quint32(parent)});
        shape.ncx.entries.append(entry);
    };
    quint32 offset = 0;
    if (hostile) {
        for (int i = 0; i < MobiShapeChain; ++i) {
            shape.ncx.cncx.insert(quint32(i + 1), QStringLiteral("P%1").arg(i));
            add(quint32(i + 1), offset++, i - 1);
        }
        shape.ncx.cncx.insert(0, QStringLiteral("word\n  ").repeated(MobiShapeLabel / 7));
        for (int i = 0; i < n; ++i)
            add(0, offset++, MobiShapeChain - 1);
    } else {
        for (int i = 0; i < n; ++i) {
            shape.ncx.cncx.insert(quint32(i), QStringLiteral("E%1").arg(i));
            add(quint32(i), offset++, -1);
        }
    }
    return shape;
}
