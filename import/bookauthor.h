#pragma once

#include <QString>
#include <QStringList>

// The author a book record shows, in every format: the names the book gives,
// joined with ", ", or the one placeholder when it gives none. A name that is
// blank, or the word converters write for none ("Unknown", as calibre fills
// an empty author), is no name.
QString bookAuthor(const QStringList &names);
