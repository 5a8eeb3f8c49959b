// SPDX-License-Identifier: Apache-2.0
// Names in the order people read them: "file2" before "file10", letters
// without regard to case. Runs of digits compare by their value, whatever
// the locale's collation offers.

#pragma once

#include <QString>

namespace formhost {

// <0, 0 or >0 as a sorts before, with or after b.
inline int NaturalCompare(const QString &a, const QString &b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // Leading zeros say nothing of the value.
            qsizetype si = i, sj = j;
            while (si + 1 < ei && a[si] == QLatin1Char('0'))
                ++si;
            while (sj + 1 < ej && b[sj] == QLatin1Char('0'))
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            const int digits
                = QStringView(a).mid(si, ei - si).compare(QStringView(b).mid(sj, ej - sj));
            if (digits != 0)
                return digits;
            i = ei;
            j = ej;
            continue;
        }
        const int one = QString::compare(QString(a[i]), QString(b[j]), Qt::CaseInsensitive);
        if (one != 0)
            return one;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return a.compare(b); // equal but for case: a fixed order
}

} // namespace formhost
