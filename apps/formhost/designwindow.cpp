// SPDX-License-Identifier: Apache-2.0
// formhost's design mode: placing controls, their property pages, and
// opening and saving the form.

#include "designwindow.h"

#include "forms/elements.h"
#include "forms/propertypage.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace formhost {

// Builds the designer window and carries out its commands: placing controls, editing them through
// a property page, and opening, saving and clearing the form. m_controls holds the form, and
// m_list shows it row for row, so a change to m_controls is followed by RefreshList. Selection
// turns the selected rows back into controls for the commands that act on them. At most one
// property page is tracked, by m_page and m_pageDialog, and it is closed before the controls it
// edits go away. Script verbs take the same paths as the buttons.
DesignWindow::DesignWindow(ComponentLibraries &libraries)
    : HostWindow(libraries, false)
{
    setWindowTitle(tr("formhost - design"));

    auto *palette = new QGroupBox(tr("Place a control"));
    auto *paletteLayout = new QVBoxLayout(palette);
    for (const QString &cls : m_libraries.Classes()) {
        if (m_libraries.KindOf(cls) != QLatin1String("control"))
            continue;
        auto *button = new QPushButton(cls);
        button->setObjectName(QStringLiteral("Place") + cls);
        connect(button, &QPushButton::clicked, this, [this, cls] { PlaceClass(cls); });
        paletteLayout->addWidget(button);
    }
    auto *classes = new QLabel(tr("Registered classes: %1").arg(m_libraries.Classes().join(", ")));
    classes->setWordWrap(true);
    paletteLayout->addWidget(classes);

    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("controls"));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { UpdatePropertyNames(); });
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] { OpenPage(); });

    auto *commands = new QWidget;
    auto *commandLayout = new QHBoxLayout(commands);
    commandLayout->setContentsMargins(0, 0, 0, 0);
    const struct
    {
        const char *name;
        const char *caption;
        std::function<void()> action;
    } rows[] = {
        {"Properties", "Properties...", [this] { OpenPage(); }},
        {"Remove", "Remove", [this] { RemoveSelected(); }},
        {"New", "New", [this] { NewForm(); }},
        {"Open", "Open...", [this] { OpenDialog(); }},
        {"Save", "Save", [this] { Save(false); }},
        {"SaveAs", "Save as...", [this] { Save(true); }},
    };
    for (const auto &row : rows) {
        auto *button = new QPushButton(tr(row.caption));
        button->setObjectName(QString::fromLatin1(row.name));
        // The connection keeps its own copy of the action, so the local table may go when the
        // constructor ends.
        connect(button, &QPushButton::clicked, this, row.action);
        commandLayout->addWidget(button);
    }

    auto *left = new QWidget;
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->addWidget(palette);
    leftLayout->addWidget(new QLabel(tr("Controls on the form:")));
    leftLayout->addWidget(m_list, 1);

    LayOut(left, tr("Form (design)"), {commands, m_propertyRow, m_message}, tr("Designer log:"));
    resize(900, 680);
}

// Rebuilds the list so that row i again stands for m_controls[i], which Selection depends on. The
// last control becomes the current one: with three controls that is row 2, so a control just
// placed is ready to edit.
void DesignWindow::RefreshList()
{
    m_list->clear();
    for (const Placed &p : m_controls)
        m_list->addItem(QStringLiteral("%1 (%2)").arg(p.name, p.className));
    if (!m_controls.isEmpty())
        m_list->setCurrentRow(int(m_controls.size()) - 1);
    // Called directly so that an emptied form, where no row gets selected above, also updates the
    // names.
    UpdatePropertyNames();
}

// Maps selected rows to controls by index; the double bound keeps the loop within both lists if
// their lengths differ.
QList<Placed> DesignWindow::Selection() const
{
    QList<Placed> selected;
    for (int i = 0; i < m_list->count() && i < m_controls.size(); ++i) {
        if (m_list->item(i)->isSelected())
            selected.append(m_controls[i]);
    }
    // The current item first: it is the one being edited.
    const int current = m_list->currentRow();
    // With rows A, B and C, B and C selected and C current, the result is C, B. A current row that
    // is not selected moves nothing and is not added.
    if (current >= 0 && current < m_controls.size()) {
        for (int i = 0; i < selected.size(); ++i) {
            if (selected[i].control == m_controls[current].control)
                selected.move(i, 0);
        }
    }
    return selected;
}

// The first of Selection, so the current control wins when several are selected; null when none is
// selected or there is no list yet.
host::Control *DesignWindow::PropertyTarget() const
{
    if (!m_list)
        return nullptr;
    const QList<Placed> selected = Selection();
    return selected.isEmpty() ? nullptr : selected.first().control;
}

// When PlaceNew gives null the list and the dirty flag stay as they were.
void DesignWindow::PlaceClass(const QString &className)
{
    if (host::Control *control = PlaceNew(className)) {
        m_dirty = true;
        RefreshList();
        ShowMessage(tr("Placed %1").arg(m_controls.last().name));
        Q_UNUSED(control);
    }
}

void DesignWindow::OpenPage()
{
    const QList<Placed> selected = Selection();
    if (selected.isEmpty()) {
        ShowMessage(tr("Select a control to open its property page"), true);
        return;
    }
    // The first selected control decides which page class opens; the others only join in if they
    // share it.
    const QString pageClass = m_libraries.PageOf(selected.first().className);
    if (pageClass.isEmpty()) {
        ShowMessage(tr("%1 has no property page").arg(selected.first().className), true);
        return;
    }
    // The page edits the selected controls of the class it belongs to.
    QList<QObject *> controls;
    // With two controls that name page P and one that names page Q, and a P control first, the
    // page gets the two and the third is left untouched.
    for (const Placed &p : selected) {
        if (m_libraries.PageOf(p.className) == pageClass)
            controls.append(p.control);
    }
    // The members can track only one page, so the earlier one goes first. Values not applied there
    // are dropped.
    ClosePage();
    auto *page
        = CreateAs<host::PropertyPage>(pageClass, tr("%1 is not a property page").arg(pageClass));
    if (!page)
        return;
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("pageDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("%1 - %2").arg(page->windowTitle(), selected.first().name));
    auto *layout = new QVBoxLayout(dialog);
    // The layout makes the page a child of the dialog, so the page is deleted with it.
    layout->addWidget(page);
    auto *box = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
    box->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("PageOK"));
    box->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("PageCancel"));
    m_pageApply = box->button(QDialogButtonBox::Apply);
    m_pageApply->setObjectName(QStringLiteral("PageApply"));
    layout->addWidget(box);
    // Apply is enabled exactly as the page reports changes, and disabled again when it reports
    // none.
    connect(page, &host::PropertyPage::changedChanged, m_pageApply, &QPushButton::setEnabled);
    connect(page, &host::PropertyPage::errorReported, this, [this](const host::RuntimeError &e) {
        ShowMessage(
            tr("Property page: run-time error %1: %2").arg(e.number()).arg(e.description()), true);
    });
    connect(m_pageApply, &QPushButton::clicked, this, [this] { ApplyPage(); });
    connect(box->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] {
        // OK on an unchanged page closes without applying. When Apply fails the page stays open,
        // so what was typed can be corrected.
        if (!m_page || !m_page->Changed() || ApplyPage())
            ClosePage();
    });
    connect(box->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this,
        [this] { ClosePage(); });
    m_page = page;
    m_pageDialog = dialog;
    // Comes after the connections above, so an error raised while the page fills is shown too.
    page->SetSelectedControls(controls);
    // Filling the page is not an edit the user made.
    page->SetChanged(false);
    // Set by hand because changedChanged need not fire if the page already counted as unchanged.
    m_pageApply->setEnabled(false);
    dialog->show();
    ShowMessage(tr("Property page of %1 open").arg(selected.first().name));
}

// True only when the page took the values, which the OK button relies on to decide whether to
// close. The form becomes dirty only then.
bool DesignWindow::ApplyPage()
{
    if (!m_page)
        return false;
    if (!m_page->Apply())
        return false; // reported through errorReported
    m_dirty = true;
    ShowMessage(tr("Applied the property page"));
    return true;
}

// May be called with no page open. Closing makes the dialog delete itself later, from the event
// loop, so a click on one of its own buttons can end here; the pointers are cleared at once so
// that nothing uses the page in between.
void DesignWindow::ClosePage()
{
    if (m_pageDialog)
        m_pageDialog->close();
    m_pageDialog = nullptr;
    m_page = nullptr;
}

void DesignWindow::NewForm()
{
    // The page holds pointers to the controls, so it has to close before RemoveAll.
    ClosePage();
    RemoveAll();
    // With no path the next Save asks for one instead of writing over the file of the form before.
    m_formPath.clear();
    m_formCaption.clear();
    m_dirty = false;
    RefreshList();
    ShowMessage(tr("New form"));
}

void DesignWindow::OpenDialog()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Open form"), QString(), tr("Forms (*.json);;All files (*)"));
    // Cancelling leaves both the form and an open page as they are.
    if (path.isEmpty())
        return;
    ClosePage();
    OpenForm(path);
    RefreshList();
}

// The dialog also appears without askPath while the form has no path yet. Cancelling it saves
// nothing.
void DesignWindow::Save(bool askPath)
{
    QString path = m_formPath;
    if (askPath || path.isEmpty()) {
        path = QFileDialog::getSaveFileName(
            this, tr("Save form"), m_formPath, tr("Forms (*.json);;All files (*)"));
        if (path.isEmpty())
            return;
    }
    SaveForm(path);
}

void DesignWindow::RemoveSelected()
{
    // A copy, so it still names every control to remove while m_controls shrinks below.
    const QList<Placed> selected = Selection();
    if (selected.isEmpty())
        return;
    // The page may be editing one of these controls, so it closes before they are destroyed.
    ClosePage();
    for (const Placed &p : selected) {
        for (int i = 0; i < m_controls.size(); ++i) {
            if (m_controls[i].control == p.control)
                m_controls.removeAt(i);
        }
        // Destroyed only after its entry has left m_controls, so the form never lists a dead
        // control.
        host::DestroyControl(p.control);
    }
    m_dirty = true;
    RefreshList();
}

void DesignWindow::closeEvent(QCloseEvent *event)
{
    // A scripted run does not ask, since the question would wait for a user.
    if (m_dirty && !m_scripted) {
        const auto answer = QMessageBox::question(this, tr("formhost"),
            tr("The form has changes that are not saved. Close anyway?"),
            QMessageBox::Close | QMessageBox::Cancel);
        if (answer != QMessageBox::Close) {
            event->ignore();
            return;
        }
    }
    ClosePage();
    HostWindow::closeEvent(event);
}

// Handles the designer's own verbs and leaves the rest to HostWindow. False means that the command
// could not be carried out.
bool DesignWindow::ScriptCommand(const QString &verb, const QString &rest)
{
    if (verb == QLatin1String("select")) {
        // select NAME [NAME...]: the first is the current one.
        const QStringList names = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        m_list->clearSelection();
        // Goes backwards so that the first name is handled last and stays current: "select A B"
        // selects B, then A, and makes A current. The Select flag keeps B selected when the
        // current row changes.
        for (int k = int(names.size()) - 1; k >= 0; --k) {
            for (int i = 0; i < m_controls.size(); ++i) {
                if (m_controls[i].name == names[k]) {
                    m_list->item(i)->setSelected(true);
                    if (k == 0)
                        m_list->setCurrentRow(i, QItemSelectionModel::Select);
                }
            }
        }
        // An unknown name makes the counts differ: "select A X" without an X gives 1 against 2, so
        // false. A name given twice fails in the same way.
        return Selection().size() == names.size();
    }
    if (verb == QLatin1String("page")) {
        // page ELEMENT TEXT: types into a text box of the open page.
        if (!m_page)
            return false;
        // The first word is the element and all after it is the text, so "page Title two words"
        // puts "two words" into Title.
        auto *box = m_page->findChild<host::TextBox *>(rest.section(QLatin1Char(' '), 0, 0));
        if (!box)
            return false;
        box->editor()->setText(rest.section(QLatin1Char(' '), 1));
        return true;
    }
    // Without an open page, or when it has no button of that name, the click goes on to HostWindow
    // below.
    if (verb == QLatin1String("click") && m_pageDialog) {
        if (auto *button = m_pageDialog->findChild<QAbstractButton *>(rest)) {
            // A disabled button is printed and still counts as handled, so a script can check for
            // that state.
            if (!button->isEnabled())
                Print(QStringLiteral("disabled: ") + rest);
            else
                button->click();
            return true;
        }
    }
    if (verb == QLatin1String("screenshot-page")) {
        if (!m_pageDialog)
            return false;
        return m_pageDialog->grab().save(rest);
    }
    if (verb == QLatin1String("open")) {
        ClosePage();
        // The whole rest is the path, so it may contain spaces.
        OpenForm(rest);
        RefreshList();
        return true;
    }
    return HostWindow::ScriptCommand(verb, rest);
}

} // namespace formhost
