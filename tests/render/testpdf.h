#pragma once

#include "decodeservice.h"
#include "pdfpageloader.h"

#include <QFile>
#include <QPainter>
#include <QPdfWriter>

#include <memory>

// A PDF with pages of the given sizes in points, each filled with its colour
// inside a 10 % blank border (an invalid colour leaves the page blank).
inline bool writeTestPdf(const QString &path, const QVector<QSizeF> &points,
                         const QVector<QColor> &fills)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF());
    QPainter painter;
    for (int i = 0; i < points.size(); ++i) {
        writer.setPageSize(QPageSize(points[i], QPageSize::Point, {}, QPageSize::ExactMatch));
        if (i == 0 ? !painter.begin(&writer) : !writer.newPage())
            return false;
        if (fills.value(i).isValid())
            painter.fillRect(QRectF(QPointF(), points[i] * 0.8).translated(points[i].width() * 0.1,
                                                                          points[i].height() * 0.1),
                             fills[i]);
    }
    return painter.end();
}

// A one-page map sheet of that many straight segments, as contour lines of
// 2000 segments each wander over it, width points wide, its content stream
// compressed.
inline bool writeMapPdf(const QString &path, int segments, quint32 seed = 1, double width = 0.2)
{
    QByteArray content = QByteArray::number(width, 'g', 6) + " w 0.3 0.2 0.1 RG\n";
    content.reserve(segments * 14);
    quint32 state = seed * 2654435761u;
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int left = segments; left > 0;) {
        double x = 20 + next() % 800, y = 20 + (state >> 12) % 1150;
        content += QByteArray::number(int(x)) + ' ' + QByteArray::number(int(y)) + " m\n";
        for (int i = 0; i < 2000 && left > 0; ++i, --left) {
            next();
            x = qBound(20.0, x + int((state >> 8) % 201 - 100) / 40.0, 822.0);
            y = qBound(20.0, y + int((state >> 16) % 201 - 100) / 40.0, 1170.0);
            content += QByteArray::number(x, 'f', 1) + ' ' + QByteArray::number(y, 'f', 1) + " l\n";
        }
        content += "S\n";
    }
    // qCompress puts the length before the zlib stream.
    const QByteArray stream = qCompress(content, 6).mid(4);
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 1191] /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(stream.size()) + " /Filter /FlateDecode >>\nstream\n" + stream
            + "\nendstream"};
    QByteArray out = "%PDF-1.5\n";
    QVector<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets.append(out.size());
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

// A map sheet that costs the helper about `times` the CPU a page drawn
// ahead may when drawn whole at scale pixels a point, its lines `pixels`
// wide there: its segments scaled from what a smaller sheet written to
// probe costs, all of whose lines are drawn exactly. Lines a pixel wide or
// more are drawn exactly however many; thinner ones past the helper's
// bound go as hairlines, and the sheet then costs far less.
inline bool writeCostlyMap(const QString &path, double times, const QString &probe, double scale = 1.0,
                           double pixels = 1.5)
{
    const int segments = 90000;
    if (!writeMapPdf(probe, segments, 1, pixels / scale))
        return false;
    const auto turn = std::make_shared<DecodeService::Budget>(DecodeService::Budget::kTurnCpuMilliseconds,
                                                              DecodeService::Budget::kCrashes, false);
    {
        const DecodeService::BudgetScope scope(turn, DecodeWire::kWaitedCpuMilliseconds);
        const QSize size(qRound(842 * scale), qRound(1191 * scale));
        const QString source = QStringLiteral("pdf://%1?page=0&dpi=72").arg(probe);
        if (PdfPageLoader().renderPage(source, size, QRect(QPoint(), size), 1.0f).isNull())
            return false;
    }
    // Poppler's own code runs at its speed under a sanitizer too.
    const double perSegment = qMax<qint64>(1, turn->cpuMilliseconds()) / double(segments);
    const double target = times * DecodeWire::kCpuMilliseconds / DecodeWire::kSlowdown;
    return writeMapPdf(path, int(qBound(1000.0, target / perSegment, 2e7)), 2, pixels / scale);
}
