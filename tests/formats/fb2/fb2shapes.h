#pragma once

// FB2 books whose link targets the book sizes: the tests check what each
// imports as, the benchmarks how its time grows against the same text
// written plainly. Header-only, shared by both.

#include <QByteArray>

// A body of one section of n paragraphs. With links, each paragraph links a
// note of a notes body of n sections; plainly, those sections are a second
// ordinary body and the paragraphs link nothing.
inline QByteArray fb2LinkShape(int n, bool links)
{
    QByteArray book = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook "
                      "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" "
                      "xmlns:l=\"http://www.w3.org/1999/xlink\"><body><section><title><p>Text</p></title>";
    for (int i = 0; i < n; ++i) {
        const QByteArray number = QByteArray::number(i);
        book += "<p>p" + number;
        if (links)
            book += "<a l:href=\"#n" + number + "\" type=\"note\">[" + number + "]</a>";
        book += "</p>\n";
    }
    book += links ? "</section></body><body name=\"notes\">" : "</section></body><body>";
    for (int i = 0; i < n; ++i) {
        const QByteArray number = QByteArray::number(i);
        book += "<section id=\"n" + number + "\"><title><p>" + number + "</p></title><p>note " + number
            + "</p></section>\n";
    }
    return book + "</body></FictionBook>\n";
}
