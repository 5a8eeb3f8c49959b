// SPDX-License-Identifier: Apache-2.0
// The workbench's site list: the servers a user connects to, kept in the
// user's settings, passwords protected the way forms keep theirs.

#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;

namespace formhost {

struct Site
{
    QString name;
    QString host;
    int port = 21;
    QString user;
    QString password; // in clear in memory only
    int tlsMode = 1; // the engine's TlsMode: a new site asks for explicit TLS
    bool passive = true;
    QString trusted; // PEM file of trusted certificates
};

// The widgets that show a site's connection values.
struct SiteFields
{
    QLineEdit *host, *port, *user, *password;
    QComboBox *tls;
    QCheckBox *passive;
    QLineEdit *trusted;
    void Show(const Site &site) const;
};

// The stored sites, in name order; a password that cannot be opened (made
// under another key) comes back empty.
QList<Site> LoadSites();
// Stores (or replaces) a site; its password is stored protected.
void SaveSite(const Site &site);
void RemoveSite(const QString &name);

class SitesPane : public QWidget
{
    Q_OBJECT
public:
    explicit SitesPane(QWidget *parent = nullptr);

    Site Current() const;
    void Reload();
    // Shows site in the fields (and selects it when stored).
    void ShowSite(const Site &site);

signals:
    void UseRequested(const Site &site);
    void Message(const QString &text, bool failure);

private:
    void NewSite();

    QListWidget *m_list;
    QLineEdit *m_name, *m_host, *m_port, *m_user, *m_password, *m_trusted;
    QComboBox *m_tls;
    QCheckBox *m_passive;
    SiteFields m_fields;
};

} // namespace formhost
