#pragma once

// Package shapes whose size the book decides: the tests check what each
// imports as, the benchmarks how its time grows against the same book
// written plainly. Header-only, shared by both.

#include "epubfixture.h"

#include <QString>

enum class EpubShape {
    // One chapter the spine names n times directly: the plain book.
    DirectSpine,
    // The chapter, then n pictures of a type not drawn, each falling back to
    // the next, the last to the chapter; all n in the spine.
    FallbackChain,
    // The chapter, then the same chain's head listed n times.
    ChainHeadRepeated,
    // n scripted documents falling back one to the next, the last to the
    // unscripted chapter; all n in the spine.
    ScriptedChain,
    // The plain book with an NCX of n entries into the chapter's anchors.
    LongNcx,
    // The same entries as an EPUB 3 navigation list.
    LongNav,
    // The navigation list nested as deep as it is read (32 lists), each
    // level a long title, its n entries at the bottom.
    DeepNav,
};

inline QString epubShapeAnchors(int n)
{
    QString body;
    for (int i = 0; i < n; ++i)
        body += QStringLiteral("<p id=\"a%1\">%1</p>").arg(i);
    return body;
}

// The book of this shape at size n. Every shape reads the one chapter
// "text/c.xhtml"; the spine names it (directly or not) n times, or once
// when the shape sizes the contents instead.
inline void buildEpubShape(EpubFixture &epub, EpubShape shape, int n)
{
    const QString chapter = QStringLiteral("text/c.xhtml");
    const bool contents = shape == EpubShape::LongNcx || shape == EpubShape::LongNav
        || shape == EpubShape::DeepNav;
    epub.addDocument(QStringLiteral("c"), chapter, QStringLiteral("Chapter"),
                     contents ? epubShapeAnchors(n) : QStringLiteral("<p>text</p>"));
    epub.spine.clear();
    const auto chain = [&](const QString &type, const QString &properties) {
        for (int i = 0; i < n; ++i) {
            epub.addItem(QStringLiteral("f%1").arg(i), chapter, type, QByteArray(), properties);
            epub.items.last().entry.clear();
            epub.items.last().fallback = i + 1 < n ? QStringLiteral("f%1").arg(i + 1) : QStringLiteral("c");
        }
    };
    switch (shape) {
    case EpubShape::DirectSpine:
        for (int i = 0; i < n; ++i)
            epub.spine.append(QStringLiteral("c"));
        break;
    case EpubShape::FallbackChain:
    case EpubShape::ChainHeadRepeated:
        chain(QStringLiteral("image/heic"), QString());
        epub.spine.append(QStringLiteral("c"));
        for (int i = 0; i < n; ++i)
            epub.spine.append(shape == EpubShape::FallbackChain ? QStringLiteral("f%1").arg(i) : QStringLiteral("f0"));
        break;
    case EpubShape::ScriptedChain:
        chain(QStringLiteral("application/xhtml+xml"), QStringLiteral("scripted"));
        for (int i = 0; i < n; ++i)
            epub.spine.append(QStringLiteral("f%1").arg(i));
        break;
    case EpubShape::LongNcx: {
        epub.spine.append(QStringLiteral("c"));
        QString points;
        for (int i = 0; i < n; ++i)
            points += EpubFixture::navPoint(QStringLiteral("E%1").arg(i), QStringLiteral("%1#a%2").arg(chapter).arg(i));
        epub.addNcx(QStringLiteral("toc.ncx"), EpubFixture::ncx(points));
        break;
    }
    case EpubShape::LongNav:
    case EpubShape::DeepNav: {
        epub.version = QStringLiteral("3.0");
        epub.spine.append(QStringLiteral("c"));
        QString list;
        for (int i = 0; i < n; ++i)
            list += QStringLiteral("<li><a href=\"%1#a%2\">E%2</a></li>").arg(chapter).arg(i);
        if (shape == EpubShape::DeepNav) {
            // Each level a link of a 500-character title, so every entry's
            // parent title is as long as it is read.
            for (int level = 30; level >= 0; --level)
                list = QStringLiteral("<li><a href=\"%1#a0\">%2</a><ol>%3</ol></li>")
                           .arg(chapter, QString(500, QLatin1Char('A' + level % 26)), list);
        }
        epub.addNav(QStringLiteral("nav.xhtml"),
                    EpubFixture::nav(QStringLiteral("<nav epub:type=\"toc\"><ol>%1</ol></nav>").arg(list)));
        break;
    }
    }
}
