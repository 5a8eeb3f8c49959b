// SPDX-License-Identifier: Apache-2.0
#pragma once

// How one operation of the client ended, and the text helpers that tell it
// on the terminal.

#include "ferrow/core/failurekind.h"

#include <QString>

namespace cli {

// How an operation ended. The failure is read from the engine the moment its
// method returns: the last-error store is shared by every engine of the user,
// and only a pump of the event loop lets another connection write to it.
struct Outcome
{
    bool ok = false;
    QString code;
    QString text;
    ferrow::FailureKind kind = ferrow::FailureKind::None;
    QString command; // the FTP command the failure was tied to, if any
    QString server; // the server's own words, when it refused
    bool reported = false; // printed already
    // Succeeded so far, its work going on in other jobs (the ranges of a
    // segmented download): not counted as a file done.
    bool deferred = false;

    static Outcome success();
    static Outcome failure(const QString &code, const QString &text, ferrow::FailureKind kind,
        const QString &command = QString());
    // A failure the client has printed itself.
    static Outcome reportedFailure(ferrow::FailureKind kind);
};

// Text the engine took one byte per character, for the terminal. Text with
// a character beyond one byte is no wire text (a host name the user typed
// may be in an engine message) and stays as it is.
QString Shown(const QString &wire);

// The reply's line ends folded into blanks, runs of blanks into one.
QString Folded(QString text);

} // namespace cli
