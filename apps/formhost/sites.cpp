// SPDX-License-Identifier: Apache-2.0
// Sites in the user's settings (group "sites"), one subgroup per site; the
// password goes through host::Protect and is never stored in clear.

#include "sites.h"

#include "host/protect.h"
#include "host/runtimeerror.h"

#include "focuscombo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

namespace formhost {

namespace {

// Keeps the user's sites in QSettings and edits them in a pane. Loading, saving and removing each
// open the settings afresh and address a site by a key made from its name, so the name is its
// identity: saving under a changed name adds a second entry. The pane holds no copy of the stored
// sites; its list has just the names, and picking one reads the settings again. Unsaved values
// live in the widgets until Current() gathers them, to be saved or handed on through UseRequested.
// Code that refills or selects in the list blocks its signals, so that the fields are not
// overwritten.
const QString Group = QStringLiteral("sites");

// Settings keys are paths: a site's name is stored as a value, its key is
// made safe.
QString KeyOf(const QString &name)
{
    // Hex of the UTF-8 bytes holds no slash: "a/b" becomes "612f62", one subgroup instead of "a"
    // with "b" inside it.
    return QString::fromLatin1(name.toUtf8().toHex());
}

} // namespace

QList<Site> LoadSites()
{
    QSettings settings;
    settings.beginGroup(Group);
    QList<Site> sites;
    for (const QString &key : settings.childGroups()) {
        settings.beginGroup(key);
        Site s;
        s.name = settings.value(QStringLiteral("name")).toString();
        s.host = settings.value(QStringLiteral("host")).toString();
        // The fallbacks match the member defaults of Site, so an entry that lacks a key loads like
        // a new site: port 21, explicit TLS, passive.
        s.port = settings.value(QStringLiteral("port"), 21).toInt();
        s.user = settings.value(QStringLiteral("user")).toString();
        s.tlsMode = settings.value(QStringLiteral("tls"), 1).toInt();
        s.passive = settings.value(QStringLiteral("passive"), true).toBool();
        s.trusted = settings.value(QStringLiteral("trusted")).toString();
        // Settings can be edited by hand, so numbers are brought into range: 0 becomes 1 and 20
        // becomes 8, the limits the pane's spin box has too.
        s.transfers = qBound(1, settings.value(QStringLiteral("transfers"), 2).toInt(), 8);
        s.names = Site::Names(qBound(0, settings.value(QStringLiteral("names"), 0).toInt(), 2));
        s.onExists = qBound(0, settings.value(QStringLiteral("onexists"), 0).toInt(), 4);
        s.fingerprint = settings.value(QStringLiteral("fingerprint")).toString();
        // The catch sits inside the loop, so one password that cannot be opened costs neither the
        // rest of its site nor the sites after it, and endGroup() below still runs; without that
        // the next key would be looked up inside this one.
        try {
            s.password = host::Unprotect(settings.value(QStringLiteral("password")).toString());
        } catch (const host::RuntimeError &) {
            s.password.clear();
        }
        settings.endGroup();
        if (!s.name.isEmpty())
            sites.append(s);
    }
    // The groups come under their hex keys, whose order is that of bytes, so the names are
    // compared here by the user's locale.
    std::sort(sites.begin(), sites.end(),
        [](const Site &a, const Site &b) { return a.name.localeAwareCompare(b.name) < 0; });
    return sites;
}

// Writes every value, so nothing of an earlier entry under the same name survives. The name must
// not be empty, since the subgroup's key is made from it; the pane checks this before it calls.
void SaveSite(const Site &site)
{
    QSettings settings;
    settings.beginGroup(Group);
    settings.beginGroup(KeyOf(site.name));
    settings.setValue(QStringLiteral("name"), site.name);
    settings.setValue(QStringLiteral("host"), site.host);
    settings.setValue(QStringLiteral("port"), site.port);
    settings.setValue(QStringLiteral("user"), site.user);
    settings.setValue(QStringLiteral("tls"), site.tlsMode);
    settings.setValue(QStringLiteral("passive"), site.passive);
    settings.setValue(QStringLiteral("trusted"), site.trusted);
    settings.setValue(QStringLiteral("transfers"), site.transfers);
    settings.setValue(QStringLiteral("names"), int(site.names));
    settings.setValue(QStringLiteral("onexists"), site.onExists);
    settings.setValue(QStringLiteral("fingerprint"), site.fingerprint);
    settings.setValue(QStringLiteral("password"),
        site.password.isEmpty() ? QString() : host::Protect(site.password));
}

void SiteFields::Show(const Site &site) const
{
    host->setText(site.host);
    port->setText(QString::number(site.port));
    user->setText(site.user);
    password->setText(site.password);
    // LoadSites passes the TLS mode on unclamped, unlike names and onExists. A stored 7 therefore
    // shows as entry 2 here, instead of leaving the box with no selection.
    tls->setCurrentIndex(qBound(0, site.tlsMode, 2));
    passive->setChecked(site.passive);
    trusted->setText(site.trusted);
    // This widget and the three after it may be null, for a form that does not offer those values;
    // the ones set above must exist.
    if (names)
        names->setCurrentIndex(int(site.names));
    if (onExists)
        onExists->setCurrentIndex(site.onExists);
    if (transfers)
        transfers->setValue(site.transfers);
    if (fingerprint)
        fingerprint->setText(site.fingerprint);
}

// Host "h", port 2121 and user "u" give "h:2121 u". Password, TLS and the other values are not
// part of it, so changing them keeps queued jobs with their site, while a new port or user makes a
// different key.
QString SiteKey(const Site &site)
{
    return QStringLiteral("%1:%2 %3").arg(site.host).arg(site.port).arg(site.user);
}

void RemoveSite(const QString &name)
{
    QSettings settings;
    settings.beginGroup(Group);
    settings.remove(KeyOf(name));
}

SitesPane::SitesPane(QWidget *parent)
    : QWidget(parent)
{
    auto field = [](const char *name) {
        auto *e = new QLineEdit;
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("sitelist"));
    m_name = field("sitename");
    m_host = field("sitehost");
    m_port = field("siteport");
    m_user = field("siteuser");
    m_password = field("sitepassword");
    m_password->setEchoMode(QLineEdit::Password);
    m_trusted = field("sitetrusted");
    m_trusted->setPlaceholderText(tr("PEM file trusted besides the system's roots"));
    m_tls = new FocusCombo;
    m_tls->setObjectName(QStringLiteral("sitetls"));
    // An entry's position is the value that is stored as tlsMode, so a new or moved entry would
    // change what saved sites mean. The same holds for the names and existing-files boxes below.
    m_tls->addItems({tr("None"), tr("Explicit (AUTH TLS)"), tr("Implicit (port 990)")});
    m_passive = new QCheckBox(tr("Passive"));
    m_passive->setObjectName(QStringLiteral("sitepassive"));
    m_names = new FocusCombo;
    m_names->setObjectName(QStringLiteral("sitenames"));
    m_names->addItems({tr("Auto"), tr("UTF-8"), tr("Latin-1")});
    m_names->setToolTip(tr("Auto reads a name as UTF-8 whenever its bytes are UTF-8, and sends "
                           "a typed name as the folder's names came"));
    m_onExists = new FocusCombo;
    m_onExists->setObjectName(QStringLiteral("siteonexists"));
    m_onExists->addItems(
        {tr("Ask"), tr("Overwrite"), tr("Overwrite if newer"), tr("Rename"), tr("Skip")});
    m_onExists->setToolTip(tr("What a transfer onto an existing file does"));
    m_transfers = new FocusSpin;
    m_transfers->setObjectName(QStringLiteral("sitetransfers"));
    m_transfers->setRange(1, 8);
    m_transfers->setToolTip(tr("Connections that transfer while another one browses"));
    m_fingerprint = field("sitefingerprint");
    m_fingerprint->setReadOnly(true);
    m_fingerprint->setPlaceholderText(tr("no certificate trusted on purpose"));
    // Filled by position, in the order SiteFields declares its members. Two line edits swapped
    // here would still compile and show values in the wrong fields, and the widgets must have been
    // created before this copies their pointers.
    m_fields = {m_host, m_port, m_user, m_password, m_tls, m_passive, m_trusted, m_names,
        m_onExists, m_transfers, m_fingerprint};

    auto *form = new QFormLayout;
    form->addRow(tr("Name:"), m_name);
    form->addRow(tr("Host:"), m_host);
    form->addRow(tr("Port:"), m_port);
    form->addRow(tr("User:"), m_user);
    form->addRow(tr("Password:"), m_password);
    form->addRow(tr("TLS:"), m_tls);
    form->addRow(QString(), m_passive);
    form->addRow(tr("Trusted certificates:"), m_trusted);
    form->addRow(tr("Trusted certificate:"), m_fingerprint);
    form->addRow(tr("Names:"), m_names);
    form->addRow(tr("Existing files:"), m_onExists);
    form->addRow(tr("Transfer connections:"), m_transfers);

    auto *buttons = new QHBoxLayout;
    const struct
    {
        const char *name;
        const char *caption;
    } rows[] = {{"SiteNew", "New site"}, {"SiteSave", "Save site"}, {"SiteDelete", "Delete site"},
        {"SiteUse", "Connect to site"}};
    QList<QPushButton *> made;
    for (const auto &row : rows) {
        auto *b = new QPushButton(tr(row.caption));
        b->setObjectName(QString::fromLatin1(row.name));
        buttons->addWidget(b);
        made.append(b);
    }
    // The buttons are found by their index in rows, so reordering that table means renumbering
    // these connections.
    connect(made[0], &QPushButton::clicked, this, &SitesPane::NewSite);
    connect(made[1], &QPushButton::clicked, this, [this] {
        const Site s = Current();
        if (s.name.isEmpty()) {
            emit Message(tr("A site needs a name"), true);
            return;
        }
        // Reload empties the list and its selection, so ShowSite comes after it to select the
        // saved entry again and show the name as trimmed.
        SaveSite(s);
        Reload();
        ShowSite(s);
        emit Message(tr("Saved the site %1").arg(s.name), false);
    });
    connect(made[2], &QPushButton::clicked, this, [this] {
        const QString name = m_name->text();
        RemoveSite(name);
        Reload();
        NewSite();
        emit Message(tr("Deleted the site %1").arg(name), false);
    });
    connect(made[3], &QPushButton::clicked, this, [this] { emit UseRequested(Current()); });
    // Takes the stored values, so edits not yet saved are dropped when another site is picked.
    // ShowSite blocks the list's signals, which keeps this from calling itself.
    connect(m_list, &QListWidget::currentTextChanged, this, [this](const QString &name) {
        for (const Site &s : LoadSites()) {
            if (s.name == name)
                ShowSite(s);
        }
    });
    // Goes through the button, so it connects with what the fields hold now, including edits made
    // since the site was picked.
    connect(m_list, &QListWidget::itemActivated, made[3], &QPushButton::click);

    // The fields keep their height and scroll when the tab is low.
    auto *fields = new QWidget;
    auto *right = new QVBoxLayout(fields);
    right->setContentsMargins(0, 0, 0, 0);
    right->addLayout(form);
    right->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setWidget(fields);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *side = new QVBoxLayout;
    side->addWidget(scroll, 1);
    side->addLayout(buttons);
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addLayout(side, 2);
    Reload();
    NewSite();
}

Site SitesPane::Current() const
{
    Site s;
    s.name = m_name->text().trimmed();
    s.host = m_host->text().trimmed();
    bool ok = false;
    const int port = m_port->text().toInt(&ok);
    // Text that is no number, or one outside 1 to 65535, falls back to 21 without a message:
    // "70000" and "abc" both give 21, whatever the TLS mode.
    s.port = ok && port > 0 && port < 65536 ? port : 21;
    s.user = m_user->text();
    s.password = m_password->text();
    s.tlsMode = m_tls->currentIndex();
    s.passive = m_passive->isChecked();
    s.trusted = m_trusted->text();
    // A box without a selection reports -1, which is taken as the first entry, Auto; likewise Ask
    // below.
    s.names = Site::Names(qMax(0, m_names->currentIndex()));
    s.onExists = qMax(0, m_onExists->currentIndex());
    s.transfers = m_transfers->value();
    s.fingerprint = m_fingerprint->text();
    return s;
}

void SitesPane::Reload()
{
    // Clearing and refilling can change the current item, and that signal would load a stored site
    // over what the user has typed.
    const QSignalBlocker quiet(m_list);
    m_list->clear();
    for (const Site &s : LoadSites())
        m_list->addItem(s.name);
}

void SitesPane::ShowSite(const Site &site)
{
    m_name->setText(site.name);
    m_fields.Show(site);
    // Selecting the entry would otherwise make the list's handler load the stored copy over the
    // values just shown.
    const QSignalBlocker quiet(m_list);
    const auto found = m_list->findItems(site.name, Qt::MatchExactly);
    if (!found.isEmpty())
        m_list->setCurrentItem(found.first());
}

void SitesPane::NewSite()
{
    // Passive, and explicit TLS: the window turns TLS off (and says so) only
    // when the server refuses AUTH TLS on the first connection.
    ShowSite(Site());
}

} // namespace formhost
