// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/runtimeerror.h"

#include <QtCore/qglobal.h>

namespace ferrow {

// What kind of failure the last recorded one was, as GetLastErrorKind (and a job's result) tells
// it: hosts decide on kinds, never on the words of the last-error text.
// GetLastErrorCommand names the FTP command a failure is tied to.
//
//   failure                                             kind           command
//   a connection that could not be made (refused, no    Unreachable    the one
//     such host, no route), control or data                            awaited
//   a reset or closed connection, "Not Connected", a    Network        the one
//     data connection cut early                                        awaited
//   a wait that ran out (connect, greeting, reply,      TimedOut       the one
//     data connection, TLS handshake), a stall                         awaited
//                                                                      (GREETING
//                                                                      for the
//                                                                      greeting)
//   a failed TLS handshake, certificate, TLS record or  Tls
//     TLS close, clear bytes where TLS was due
//   4xx/5xx to USER or PASS (a time-out there stays     Login          USER, PASS
//     TimedOut, a close Network)
//   a reply that makes no sense: no usable port in      Protocol       EPSV, PASV,
//     EPSV/PASV, more data than the file size, a NUL                   RETR, the
//     byte in a reply, a server out of step (NOOP not                  one awaited
//     answered in turn after an unanswered command)
//   any other 4xx/5xx (AUTH TLS, PBSZ, PROT, CWD, RETR  ServerRefusal  its verb
//     ...), a missing remote file ("No Such File!")                    SIZE, LIST
//   a local file that cannot be opened, read, written   LocalFile
//   Cancel                                              Cancelled
//   a line break in an argument, Connect while          InvalidArgument
//     connected, a TlsMode out of range, a resume the
//     engine refuses (ASCII mode, a longer target)
enum class FailureKind : qint16 {
    None = 0, // nothing failed since the last operation began
    LocalFile = 1, // a local file could not be opened, read or written
    Network = 2, // reset or closed by the peer, not connected
    TimedOut = 3, // a wait for a connection or reply ran out, or a transfer stalled
    Tls = 4, // handshake, certificate or encrypted-connection failure
    Login = 5, // the server refused the user name or the password
    Protocol = 6, // a reply that makes no sense, or a server out of step
    ServerRefusal = 7, // a 4xx or 5xx reply to a command
    Cancelled = 8, // Cancel ended the operation
    InvalidArgument = 9, // refused before anything was sent (a line break in an argument)
    Unreachable = 10, // a connection could not be made: refused, no such host, no route
};

// The kind of a run-time error the engine raises to its caller, by its
// number: a socket in the wrong state for a command or with an unusable
// address is Network; any other (a local file that cannot be opened or
// made) LocalFile.
inline FailureKind KindOfRaisedError(int number)
{
    return number == host::ErrInvalidOperation || number == host::ErrSocketAddress
        ? FailureKind::Network
        : FailureKind::LocalFile;
}

} // namespace ferrow
