#pragma once

#include <unzip.h>

// Opens a ZIP file (a book, a comic's copy) for reading, its descriptor
// closed on exec: a helper process started meanwhile must not inherit it.
// Null when it cannot be opened.
unzFile openZipFile(const char *path);

// The next entry of the directory, as unzGoToNextFile, for a walk that has
// read that many entries. minizip reads on past an end record that counts
// 65,535 entries, taking it for a count that overflowed, and then fails on
// the end record itself: as unzip reads it, that is the directory's end.
inline int nextZipEntry(unzFile zip, unsigned long long read)
{
    const int rc = unzGoToNextFile(zip);
    unz_global_info64 info{};
    if (rc == UNZ_BADZIPFILE && read >= 0xffff && unzGetGlobalInfo64(zip, &info) == UNZ_OK
        && info.number_entry == 0xffff)
        return UNZ_END_OF_LIST_OF_FILE;
    return rc;
}
