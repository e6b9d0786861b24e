#!/usr/bin/env python3
"""Writes a tar comic made to hurt, from pages given as NAME=FILE:

    make-tar.py KIND OUT NAME=FILE...

KIND "links": the pages, then a symbolic link p9.png to ../../outside.png,
a symbolic link up to /tmp and a page up/escape.png after it, hard links
p8.png to the first page and p7.png to /etc/passwd (Python's tarfile).
KIND "sparse SIZE FORMAT": the pages, then p3.png, a file of SIZE bytes
holding the first page and holes after it, archived by GNU tar -S in
FORMAT ("gnu" or "posix")."""
import io, os, subprocess, sys, tarfile, tempfile


def main():
    kind, out, entries = sys.argv[1], sys.argv[2], [e.split("=", 1) for e in sys.argv[3:]]
    pages = []
    for name, path in entries:
        with open(path, "rb") as f:
            pages.append((name, f.read()))
    if kind == "links":
        with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as tar:
            def add(info, data=b""):
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            for name, data in pages:
                add(tarfile.TarInfo(name), data)
            for name, target, link in (("p9.png", "../../outside.png", tarfile.SYMTYPE),
                                       ("up", "/tmp", tarfile.SYMTYPE),
                                       ("p8.png", pages[0][0], tarfile.LNKTYPE),
                                       ("p7.png", "/etc/passwd", tarfile.LNKTYPE)):
                info = tarfile.TarInfo(name)
                info.type, info.linkname = link, target
                add(info)
            add(tarfile.TarInfo("up/escape.png"), pages[0][1])
        return
    _, size, form = kind.split()
    with tempfile.TemporaryDirectory() as work:
        names = []
        for name, data in pages:
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
            names.append(name)
        with open(os.path.join(work, "p3.png"), "wb") as f:
            f.write(pages[0][1])
            f.truncate(int(size))
        subprocess.run(["tar", "--format=" + form, "-S", "-cf", out, "-C", work] + names + ["p3.png"], check=True)


if __name__ == "__main__":
    main()
