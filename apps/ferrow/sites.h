// SPDX-License-Identifier: Apache-2.0
#pragma once

// Named sites: a config file whose sections name a URL and the options that
// go with it, so that `ferrow get backup:daily/db.gz` stands for the site's
// URL joined with that path, with the site's options before the command
// line's. Passwords never go in it (.netrc, the prompt or the environment
// hold them).
//
//   # $XDG_CONFIG_HOME/ferrow/config (default ~/.config/ferrow/config)
//   [backup]
//   url = ftps://bob@files.example.org/backups/
//   options = --parallel 4 --retry 5

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

struct Site
{
    QString name;
    QString url;
    QStringList options; // words, as typed on a command line
};

struct SiteConfig
{
    QString path; // the file read (it may not exist)
    QList<Site> sites;
    QString error; // non-empty: the file could not be used ("line 3: ...")
    const Site *find(const QString &name) const;
};

// The config file's path from the environment.
QString SiteConfigPath();
SiteConfig ReadSiteConfig(const QString &path);

// The URL a word stands for when it is NAME:PATH of a configured site (and
// no URL of its own); nullopt otherwise.
std::optional<QString> SiteUrl(const SiteConfig &config, const QString &word, const Site **site);

// The arguments with every site word among the URLs replaced by its URL, and
// the sites' options put first; the same list when none is used. error: a
// config that cannot be read while a site word needs it.
QStringList WithSites(const QStringList &arguments, const QStringList &urls, QString &error);

// `ferrow sites`: each site's name, URL and options, one a line.
QString SitesText(const SiteConfig &config);

} // namespace cli
