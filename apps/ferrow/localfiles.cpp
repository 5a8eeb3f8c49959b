// SPDX-License-Identifier: Apache-2.0
// Local files opened relative to an open folder, never through a link: the
// target of a download that opens its own file, and a tree's upload source.
#include "localfiles.h"

#include "commands.h"

#include "trees/localfolder.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace cli {

// Opens the local side of transfers relative to a folder object, and decides whether a download
// continues a file in place or goes to a temporary first. Each try starts with open() and ends
// with finish() or failed(); calling open() again, or destroying the object, drops a temporary
// left behind. m_temporary carries the state between them: it is set only while a new copy awaits
// its rename. OpenTreeSource is the reading counterpart for uploads.
DownloadTarget::DownloadTarget(const Job &job)
    : m_folder(job.root)
    , m_relative(job.relative)
    , m_shown(job.local)
{
    // Without a root only the last path component is kept, and open() opens its parent:
    // "/tmp/x/a.bin" becomes "a.bin" below "/tmp/x".
    if (!m_folder)
        m_relative = QFile::encodeName(QFileInfo(job.local).fileName());
}

DownloadTarget::~DownloadTarget()
{
    dropTemporary();
}

bool DownloadTarget::open(bool resume, QString &why)
{
    dropTemporary();
    m_file.reset();
    if (!m_folder) {
        // The folder of a file the user named is taken as named.
        auto folder = trees::LocalFolder::open(QFileInfo(m_shown).path(), &why);
        if (!folder)
            return false;
        m_folder = std::make_shared<const trees::LocalFolder>(std::move(*folder));
    }
    using Kind = trees::LocalFolder::Kind;
    const trees::LocalFolder::Entry now = m_folder->entry(m_relative);
    switch (now.kind) {
    case Kind::Other:
        why = QStringLiteral("%1 is %2 now, not a regular file: not opened").arg(m_shown, now.what);
        return false;
    case Kind::Folder:
        why = QStringLiteral("%1 is a folder now: nothing written").arg(m_shown);
        return false;
    case Kind::Link:
        if (resume) {
            why = QStringLiteral("%1 is a symbolic link now (it was none when the run planned "
                                 "it): not followed, nothing written through it")
                      .arg(m_shown);
            return false;
        }
        break; // a new copy replaces the link
    case Kind::File:
        if (resume) {
            m_file = m_folder->openFile(m_relative, trees::LocalFolder::Mode::Write, &why);
            return m_file != nullptr;
        }
        break;
    // A resume with no file there also gets a temporary, so continues() is then false and the copy
    // starts from nothing.
    case Kind::Missing:
        break;
    }
    m_file = m_folder->createTemporary(m_relative, m_temporary, &why);
    if (!m_file)
        return false;
    // The new copy keeps the permissions of the file it replaces.
    if (now.kind == Kind::File)
        ::fchmod(m_file->handle(), mode_t(now.permissions));
    return true;
}

qint64 DownloadTarget::size() const
{
    return m_file ? m_file->size() : 0;
}

void DownloadTarget::failed()
{
    if (m_temporary.isEmpty() || !m_file)
        return;
    // Clearing the name after the rename keeps dropTemporary() from acting on it. With no bytes
    // received, or a failed rename, the temporary is removed instead.
    if (m_file->size() > 0 && m_folder->rename(m_temporary, m_relative))
        m_temporary.clear();
    dropTemporary();
    m_file.reset();
}

bool DownloadTarget::finish(const QDateTime &time, QString &why)
{
    if (!m_file)
        return false;
    if (time.isValid())
        trees::LocalFolder::setTime(*m_file, time);
    if (!m_temporary.isEmpty()) {
        // The rename comes last among the steps that change the file, so the name shows a copy
        // that already has its time.
        if (!m_folder->rename(m_temporary, m_relative, &why)) {
            dropTemporary();
            m_file.reset();
            return false;
        }
        m_temporary.clear();
    }
    m_file->close();
    m_file.reset();
    return true;
}

void DownloadTarget::dropTemporary()
{
    if (m_temporary.isEmpty())
        return;
    // A temporary's name is set only by open(), after m_folder exists, so the folder needs no
    // check.
    m_folder->removeFile(m_temporary);
    m_temporary.clear();
}

std::unique_ptr<QFile> OpenTreeSource(const Job &job, QString &why)
{
    // The job must have a root; it is used unchecked.
    return job.root->openFile(job.relative, trees::LocalFolder::Mode::Read, &why);
}

} // namespace cli
