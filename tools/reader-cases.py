#!/usr/bin/env python3
"""Imports into the real program small EPUBs of what every reading system
shows (a picture as a data: URL, a document as a data: URL in a link and a
frame, a foreign picture with a manifest fallback to a PNG, a contents entry
made of a picture in a nav and in an NCX, a scripted chapter with a fallback,
a book packed with bzip2, a chapter file the archive lacks), opens each at its first page and prints
what the library holds, beside a reference build's when given.

    tools/reader-cases.py BIN [--reference BIN]

Per book: the import's outcome, the chapter titles, the first chapter's
paragraphs (text, or "picture WxH" with the picture's decoded size, or
"picture missing"), the log's picture warnings and its spine items left out.
"""
import argparse, base64, os, sqlite3, struct, subprocess, tempfile, zipfile, zlib

import toolbooks

CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="EPUB/package.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')


def png(width, height):
    raw = b"".join(b"\x00" + b"\xc0\x30\x30" * width for _ in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def page(title, body):
    return ('<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml" '
            'xmlns:epub="http://www.idpf.org/2007/ops"><head><title>%s</title></head><body>%s</body></html>'
            % (title, body))


def book(path, items, spine, files, method=zipfile.ZIP_DEFLATED, version="3.0", toc=""):
    """An EPUB (3 unless version says otherwise): items are (id, href, media
    type, extra attributes), spine the ids in order, files the names under
    EPUB/ with their text or bytes; toc the id of an NCX."""
    manifest = "".join('<item id="%s" href="%s" media-type="%s"%s/>' % item for item in items)
    opf = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="%s" unique-identifier="i">'
           '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Case</dc:title>'
           '<dc:identifier id="i">urn:x</dc:identifier><dc:language>en</dc:language></metadata><manifest>'
           % version + manifest + '</manifest><spine%s>' % (' toc="%s"' % toc if toc else "")
           + "".join('<itemref idref="%s"/>' % i for i in spine) + '</spine></package>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml", CONTAINER, compress_type=method)
        z.writestr("EPUB/package.opf", opf, compress_type=method)
        for name, data in files.items():
            z.writestr("EPUB/" + name, data, compress_type=method)


NAV = page("Contents", '<nav epub:type="toc"><ol><li><a href="c1.xhtml">Chapter</a></li></ol></nav>')
NAV_ITEM = ("nav", "nav.xhtml", "application/xhtml+xml", ' properties="nav"')
CHAPTER = ("c1", "c1.xhtml", "application/xhtml+xml", "")


def cases(work):
    made = []
    path = os.path.join(work, "data-url.epub")
    data = base64.b64encode(png(40, 20)).decode()
    book(path, [NAV_ITEM, CHAPTER], ["c1"], {"nav.xhtml": NAV, "c1.xhtml": page(
        "Data", '<p>Before.</p><img src="data:image/png;base64,%s" alt="the data picture"/><p>After.</p>' % data)})
    made.append(("data: URL picture", path))

    path = os.path.join(work, "data-document.epub")
    doc = base64.b64encode(b"<p>The data document.</p>").decode()
    book(path, [NAV_ITEM, CHAPTER], ["c1"], {"nav.xhtml": NAV, "c1.xhtml": page(
        "Data", '<p><a href="data:text/html;base64,%s">A link.</a></p><iframe src="data:text/html;base64,%s" '
                'title="frame"/><p>After.</p>' % (doc, doc))})
    made.append(("data: URL document in a link and a frame", path))

    path = os.path.join(work, "foreign-image.epub")
    book(path, [NAV_ITEM, CHAPTER, ("f", "image.foreign", "image/x-foreign", ' fallback="p"'),
                ("p", "image.png", "image/png", "")], ["c1"],
         {"nav.xhtml": NAV, "image.foreign": b"\x00foreign bytes", "image.png": png(30, 10),
          "c1.xhtml": page("Foreign", '<p>Before.</p><img src="image.foreign" alt="the foreign picture"/>'
                                      '<p>After.</p>')})
    made.append(("foreign picture, fallback", path))

    path = os.path.join(work, "nav-image.epub")
    book(path, [NAV_ITEM, CHAPTER, ("t", "title.png", "image/png", "")], ["c1"],
         {"nav.xhtml": page("Contents", '<nav epub:type="toc"><ol><li><a href="c1.xhtml"><img src="title.png" '
                                        'alt="Chapter One, as a picture"/></a></li></ol></nav>'),
          "title.png": png(8, 8), "c1.xhtml": page("Document title", "<p>Text.</p>")})
    made.append(("contents entry of a picture", path))

    path = os.path.join(work, "ncx-image.epub")
    book(path, [("ncx", "toc.ncx", "application/x-dtbncx+xml", ""), CHAPTER, ("t", "title.png", "image/png", "")],
         ["c1"], {"toc.ncx": '<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" '
                             'version="2005-1"><head/><docTitle><text>Case</text></docTitle><navMap>'
                             '<navPoint id="p"><navLabel><text/><img src="title.png" alt="Chapter One, as a '
                             'picture"/></navLabel><content src="c1.xhtml"/></navPoint></navMap></ncx>',
                  "title.png": png(8, 8), "c1.xhtml": page("Document title", "<p>Text.</p>")},
         version="2.0", toc="ncx")
    made.append(("NCX entry of a picture", path))

    path = os.path.join(work, "scripted.epub")
    book(path, [NAV_ITEM, ("c1", "c1.xhtml", "application/xhtml+xml", ' properties="scripted" fallback="c2"'),
                ("c2", "c2.xhtml", "application/xhtml+xml", "")], ["c1"],
         {"nav.xhtml": NAV, "c1.xhtml": page("Scripted", '<p id="s">Needs a script.</p><script>'
                                             'document.getElementById("s").textContent = "Ran."</script>'),
          "c2.xhtml": page("Static", "<p>The fallback's text.</p>")})
    made.append(("scripted chapter, fallback", path))

    path = os.path.join(work, "scripted-lacking.epub")
    book(path, [NAV_ITEM, ("c1", "c1.xhtml", "application/xhtml+xml", ' properties="scripted" fallback="c2"'),
                ("c2", "c2.xhtml", "application/xhtml+xml", "")], ["c1"],
         {"nav.xhtml": NAV, "c1.xhtml": page("Scripted", '<p id="s">Needs a script.</p><script>'
                                             'document.getElementById("s").textContent = "Ran."</script>')})
    made.append(("scripted chapter, its fallback's file missing", path))

    # A foreign source first in the spine, its fallbacks foreign too up to
    # the document at the given link.
    for links in (16, 17):
        path = os.path.join(work, "chain-%d.epub" % links)
        chain = [("j%d" % i, "j%d.json" % i, "application/json",
                  ' fallback="%s"' % ("j%d" % (i + 1) if i + 1 < links else "x")) for i in range(links)]
        book(path, [NAV_ITEM, CHAPTER, ("x", "x.xhtml", "application/xhtml+xml", "")] + chain, ["j0", "c1"],
             dict({"nav.xhtml": NAV, "c1.xhtml": page("One", "<p>Text.</p>"),
                   "x.xhtml": page("Stand-in", "<p>The document the chain leads to.</p>")},
                  **{"j%d.json" % i: '{ "novel": [ { "para": "Raw source %d." } ] }' % i for i in range(links)}))
        made.append(("foreign source, document at fallback link %d" % links, path))

    path = os.path.join(work, "bzip2.epub")
    book(path, [NAV_ITEM, CHAPTER], ["c1"], {"nav.xhtml": NAV, "c1.xhtml": page("Packed", "<p>Text.</p>")},
         zipfile.ZIP_BZIP2)
    made.append(("packed with bzip2", path))

    path = os.path.join(work, "missing-chapter.epub")
    book(path, [NAV_ITEM, CHAPTER, ("c2", "c2.xhtml", "application/xhtml+xml", "")], ["c1", "c2"],
         {"nav.xhtml": NAV, "c1.xhtml": page("One", "<p>Text.</p>")})
    made.append(("chapter file missing", path))
    return made


def picture_size(data_dir, image_id):
    """The size of the picture a stored image id names, read from its file or
    its entry of the book copy."""
    data = None
    if image_id.startswith("zip://"):
        archive, entry = image_id[6:].split("::", 1)
        try:
            with zipfile.ZipFile(archive) as z:
                data = z.read(entry)
        except (OSError, KeyError, zipfile.BadZipFile, NotImplementedError):
            pass
    elif os.path.isfile(image_id) and os.path.realpath(image_id).startswith(os.path.realpath(data_dir)):
        data = open(image_id, "rb").read()
    if not data or not data.startswith(b"\x89PNG"):
        return "picture missing" if not data else "picture (not PNG)"
    width, height = struct.unpack(">II", data[16:24])
    return "picture %dx%d" % (width, height)


def run(binary, root, path):
    env = toolbooks.program_root(root, toolbooks.READER_QML % {"path": path})
    p = subprocess.run(["timeout", "-s", "KILL", "60", binary], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    log = p.stderr.decode(errors="replace").splitlines()
    outcome = next((l.split("OUTCOME ", 1)[1].split()[0] for l in log if "OUTCOME " in l), "no answer")
    warnings = sum(1 for l in log if "图片加载失败" in l or "data: 图片" in l)
    skipped = [l.split("] ", 2)[-1] for l in log if "spine 项" in l]
    shown = "page shown" if any("PAGE " in l for l in log) else "no page"
    db = os.path.join(root, "config", "com.tivex", "harbour-Quillora", "db", "novel_info.db")
    titles, paragraphs = [], []
    if os.path.exists(db):
        con = sqlite3.connect(db)
        titles = [r[0] for r in con.execute("SELECT title FROM chapter_info ORDER BY chapter_index")]
        first = con.execute("SELECT id, (SELECT data_dir FROM novel_info n WHERE n.id = c.novel_id) "
                            "FROM chapter_info c ORDER BY chapter_index LIMIT 1").fetchone()
        if first:
            for kind, image_id, text in con.execute(
                    "SELECT p.kind, p.image_id, coalesce(group_concat(k.text, ''), '') FROM unified_paragraph p "
                    "LEFT JOIN unified_chunk k ON k.para_id = p.id WHERE p.chapter_id = ? GROUP BY p.id "
                    "ORDER BY p.para_index", (first[0],)):
                paragraphs.append(picture_size(first[1], image_id) if kind == 2 else text)
        con.close()
    return outcome, titles, paragraphs, warnings, shown, skipped


def failure_message(binary, root, path):
    """The message the window is told, for a refused book."""
    qml = ("import QtQuick 2.6\nimport com.quillora.applicationcore 1.0\nItem {\n ApplicationCore { id: core\n"
           "  onNovelImportSucceeded: { console.warn('MESSAGE imported'); core.quitApplication() }\n"
           "  onNovelImportFailed: { console.warn('MESSAGE ' + arguments[arguments.length - 1]); "
           "core.quitApplication() }\n }\n Timer { interval: 0; running: true; onTriggered: core.importNovel(%r) }\n}\n"
           % path)
    env = toolbooks.program_root(root, qml)
    p = subprocess.run(["timeout", "-s", "KILL", "60", binary], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    for line in p.stderr.decode(errors="replace").splitlines():
        if "MESSAGE " in line:
            return line.split("MESSAGE ", 1)[1]
    return "no answer"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--reference")
    a = ap.parse_args()
    builds = ([("reference", os.path.abspath(a.reference))] if a.reference else []) + \
        [("this", os.path.abspath(a.binary))]
    work = tempfile.mkdtemp(prefix="reader-cases-")
    for n, (name, path) in enumerate(cases(work)):
        print("## " + name)
        for b, (label, binary) in enumerate(builds):
            root = "%s/r%d-%d" % (work, n, b)
            outcome, titles, paragraphs, warnings, shown, skipped = run(binary, root, path)
            if outcome == "failed":
                outcome = "refused: " + failure_message(binary, root + "-m", path)
            print("- %s: %s; chapters %s; first chapter %s; %d picture warnings; %s%s"
                  % (label, outcome, titles, paragraphs, warnings, shown,
                     "".join("; log: " + line for line in skipped)))


if __name__ == "__main__":
    main()
