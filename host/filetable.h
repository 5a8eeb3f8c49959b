// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QByteArray>
#include <QString>

class QFile;
class QIODevice;

namespace host {

// Local files opened by number, one table per thread (every control and
// host on a thread shares its numbers; another thread has numbers of its own). Text passes one byte
// per character (Latin-1); data paths use QByteArray so transfer bytes are not
// converted. Misuse (a number not open, a wrong mode, a file that cannot be
// opened) raises RuntimeError; closing a number that is not open does nothing.

// The lowest file number (from 1) not open on this thread.
HOST_EXPORT int FreeFileNumber();

// Text output: the file is created or emptied.
HOST_EXPORT void OpenForOutput(int fileNumber, const QString &path);
// Text input: the file must exist.
HOST_EXPORT void OpenForInput(int fileNumber, const QString &path);
// Random byte access, created when missing, positions 1-based. A file that
// may only be read opens for reading.
HOST_EXPORT void OpenForBinary(int fileNumber, const QString &path);
// Random byte access to a caller's open device (a QBuffer, a pipe) under
// fileNumber: ReadBlock, WriteBlock and OpenFileLength reach it; a
// sequential device reads and writes only where it stands. CloseFile lets
// it go without closing it.
HOST_EXPORT void OpenDevice(int fileNumber, QIODevice *device);
HOST_EXPORT bool IsOpen(int fileNumber);
HOST_EXPORT void CloseFile(int fileNumber);

// Text output: the bytes as they are, nothing added (no line end).
HOST_EXPORT void WriteText(int fileNumber, const QByteArray &bytes);
HOST_EXPORT void WriteText(int fileNumber, const QString &text); // Latin-1

// Random access: up to `length` bytes from 1-based `position`; a block that
// runs past the end gives the bytes up to the end, with no failure.
HOST_EXPORT QByteArray ReadBlock(int fileNumber, qint64 position, qint64 length);
HOST_EXPORT void WriteBlock(int fileNumber, qint64 position, const QByteArray &bytes);

// Text input: the next field. Leading blanks are skipped; a field that starts
// with a double quote runs to the next double quote (quotes dropped, then up to
// and including the next comma or line end); any other field runs to the next
// comma or line end, which is consumed (CR LF counts as one line end).
// Reading when nothing remains raises RuntimeError(ErrInputPastEnd).
HOST_EXPORT QString ReadField(int fileNumber);
HOST_EXPORT bool AtEndOfFile(int fileNumber);

HOST_EXPORT void DeleteFile(const QString &path); // RuntimeError when it cannot
HOST_EXPORT qint64 FileLength(const QString &path); // RuntimeError when missing
HOST_EXPORT qint64 OpenFileLength(int fileNumber);

// The QFile behind an open number, for data paths that move large blocks
// (RuntimeError(ErrBadFileNumber) when the number is not open). Output and
// random-access files are unbuffered: a write goes straight to the system.
HOST_EXPORT QFile *FileOf(int fileNumber);
// The device behind an open number: its QFile, or the device of OpenDevice.
HOST_EXPORT QIODevice *DeviceOf(int fileNumber);

} // namespace host
