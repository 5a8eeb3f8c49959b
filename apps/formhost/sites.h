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
class QSpinBox;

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
    // Connections that transfer beside the one that browses.
    int transfers = 2;
    enum class Names { Auto = 0, Utf8 = 1, Latin1 = 2 };
    Names names = Names::Auto;
    // What a transfer onto an existing file does unless the user chooses:
    // Ask, or one of OverwriteChoice's answers.
    int onExists = 0;
    // SHA-256 of a server certificate the user trusted for this site.
    QString fingerprint;
};

// The Site::onExists values.
enum class ExistsDefault { Ask = 0, Overwrite = 1, OverwriteIfNewer = 2, Rename = 3, Skip = 4 };
// "host:port user", the key a queued job keeps of the site it belongs to.
QString SiteKey(const Site &site);

// The widgets that show a site's connection values.
struct SiteFields
{
    QLineEdit *host, *port, *user, *password;
    QComboBox *tls;
    QCheckBox *passive;
    QLineEdit *trusted;
    QComboBox *names = nullptr, *onExists = nullptr;
    QSpinBox *transfers = nullptr;
    QLineEdit *fingerprint = nullptr;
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
    QLineEdit *m_name, *m_host, *m_port, *m_user, *m_password, *m_trusted, *m_fingerprint;
    QComboBox *m_tls, *m_names, *m_onExists;
    QSpinBox *m_transfers;
    QCheckBox *m_passive;
    SiteFields m_fields;
};

} // namespace formhost
