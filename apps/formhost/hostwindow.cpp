// SPDX-License-Identifier: Apache-2.0
// The base of formhost's two windows: placing controls, forms on disk, the
// message line and log, the property row, the layout and the script runner.

#include "hostwindow.h"

#include "forms/elements.h"
#include "forms/propertypage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

namespace formhost {

// Both windows draw on one list, m_controls: Place adds to it, RemoveAll empties it, and saving,
// error reports, the property row and script checks look controls up in it. A control is built
// from the libraries, given this window as its container, loaded from a bag or its defaults, and
// listed only once that has worked. Run-time errors thrown while controls load, save or take a
// property from the row are caught here and become a message. ShowMessage sends a message to the
// label, the log and, under a script, standard output. A script drives the same widgets and
// methods as a user, one line at a time from the event loop.
QString ShownValue(const QString &property, const QString &value)
{
    // The name is matched without regard to case, so "PASSWORD" is masked too. The mask is eight
    // asterisks whatever the length, which keeps the length hidden, and an empty value stays empty
    // so that a reader can tell unset from set.
    if (property.compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0)
        return value.isEmpty() ? QString() : QStringLiteral("********");
    return value;
}

void FitMessageLine(QLabel *label)
{
    // However long the text, the window keeps its width and the line at
    // most three rows: the rest is in the tooltip.
    label->setWordWrap(true);
    // Ignored takes the text's width out of the layout's reckoning, and Maximum keeps the label
    // from growing past the height it asks for.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
    // Three lines plus 4 pixels of slack: with a line spacing of 16 the limit is 52 pixels. It is
    // worked out once, from the font the label has now.
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * 3 + 4);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void SetMessageLine(QLabel *label, const QString &text)
{
    // A text of exactly 400 characters is shown whole; one of 401 shows its first 400 and an
    // ellipsis.
    constexpr int Shown = 400;
    label->setText(text.size() > Shown ? text.left(Shown) + QChar(0x2026) : text);
    label->setToolTip(text);
}

QString ShownText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Line feeds and tabs count as control characters here, so a text of several lines comes
        // out as one: "a", line feed, "b" becomes a\x0Ab. Log and Print rely on this to keep one
        // entry to one line.
        const bool control = u < 0x20 || (u >= 0x7f && u <= 0x9f);
        shown += control ? QStringLiteral("\\x%1").arg(QString::number(u, 16).toUpper(), 2, u'0')
                         : QString(c);
    }
    return shown;
}

HostWindow::HostWindow(ComponentLibraries &libraries, bool userMode)
    : m_libraries(libraries)
    , m_userMode(userMode)
{
    // The widgets start without a parent. LayOut adopts the form area and the log; the message
    // line and the property row join the window only when the derived class passes them to LayOut.
    // The object names matter, since script commands find widgets by them.
    m_formArea = new QWidget;
    m_formArea->setObjectName(QStringLiteral("form"));
    m_formArea->setMinimumSize(400, 330);
    m_formArea->setAutoFillBackground(true);

    m_message = new QLabel;
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    // What a server said may look like markup: it is shown as it is.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FitMessageLine(m_message);

    m_log = new QPlainTextEdit;
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setReadOnly(true);
    // Each Log call adds one block, so the log holds the latest 5000 entries and drops the oldest.
    m_log->setMaximumBlockCount(5000);
    m_log->setMinimumHeight(120);

    m_propertyRow = new QWidget;
    auto *row = new QHBoxLayout(m_propertyRow);
    row->setContentsMargins(0, 0, 0, 0);
    m_propertyName = new QComboBox;
    m_propertyName->setObjectName(QStringLiteral("propertyName"));
    m_propertyName->setEditable(true);
    m_propertyName->setMinimumContentsLength(14);
    m_propertyValue = new QLineEdit;
    m_propertyValue->setObjectName(QStringLiteral("propertyValue"));
    m_setProperty = new QPushButton(tr("Set property"));
    m_setProperty->setObjectName(QStringLiteral("SetProperty"));
    row->addWidget(new QLabel(tr("Property:")));
    row->addWidget(m_propertyName);
    row->addWidget(new QLabel(tr("Value:")));
    row->addWidget(m_propertyValue, 1);
    row->addWidget(m_setProperty);
    connect(m_setProperty, &QPushButton::clicked, this, [this] { SetPropertyFromRow(); });
    // Return in the value field goes through the button, so both ways of setting a property share
    // one path.
    connect(m_propertyValue, &QLineEdit::returnPressed, m_setProperty, &QPushButton::click);
}

HostWindow::~HostWindow()
{
    // Controls must go while this object is still their container. Left to Qt's parent-child
    // clean-up they would be deleted in the QMainWindow destructor, after m_controls and the
    // host::Container base are gone. The derived part has already been destroyed here, so nothing
    // on this path may call PropertyTarget, which is pure in this class.
    RemoveAll();
}

void HostWindow::PropertyChanged(host::Control *control, const QString &name)
{
    // The form counts as changed in both modes; only design mode writes the change to the log.
    m_dirty = true;
    if (!m_userMode) {
        for (const Placed &p : m_controls) {
            if (p.control == control)
                Log(tr("PropertyChanged %1.%2").arg(p.name, name));
        }
    }
}

void HostWindow::ReportError(host::Control *control, const host::RuntimeError &error)
{
    // The general wording stays when the control is not in m_controls, as during Place, which
    // lists a control only after its properties are loaded.
    QString who = tr("a control");
    for (const Placed &p : m_controls) {
        if (p.control == control)
            who = p.name;
    }
    ShowMessage(
        tr("Run-time error %1 in %2: %3").arg(error.number()).arg(who, error.description()), true);
}

QString HostWindow::UniqueName(const QString &className) const
{
    // The lowest free number wins, so gaps are filled: with Box1 and Box3 on the form, the next
    // Box is Box2.
    for (int n = 1;; ++n) {
        const QString name = className + QString::number(n);
        bool taken = false;
        for (const Placed &p : m_controls)
            taken = taken || p.name == name;
        if (!taken)
            return name;
    }
}

host::Control *HostWindow::PlaceNew(const QString &className)
{
    // Stacked down the form, below what is there already.
    float top = 120;
    // Positions are in twips, while geometry is in pixels. QRect::bottom() is the last row inside
    // the rectangle, hence the + 1: a control at y 8 with height 40 has bottom 47 and its edge at
    // 48. The new control goes 120 twips below the lowest such edge.
    for (const Placed &p : m_controls)
        top = qMax(top, float(p.control->geometry().bottom() + 1) * host::TwipsPerPixel + 120);
    return Place(className, UniqueName(className), 120, top, nullptr);
}

host::Control *HostWindow::Place(const QString &className, const QString &name, float left,
    float top, const host::PropertyBag *bag)
{
    // The class is checked before anything is created, so a class of another kind is refused
    // without making an object.
    if (m_libraries.KindOf(className) != QLatin1String("control")) {
        ShowMessage(tr("%1 is not a control class of the loaded libraries").arg(className), true);
        return nullptr;
    }
    auto *control = CreateAs<host::Control>(className, tr("%1 is not a control").arg(className));
    if (!control)
        return nullptr;
    // The container is set before the properties are loaded, so that the control has one if it
    // needs it while loading.
    control->SetContainer(this);
    control->setParent(m_formArea);
    control->move(int(left / host::TwipsPerPixel), int(top / host::TwipsPerPixel));
    control->resize(control->sizeHint());
    try {
        if (bag) {
            // The bag belongs to the caller and is const here, so the control reads from a local
            // copy.
            host::PropertyBag copy = *bag;
            control->ReadProperties(copy);
        } else {
            control->InitProperties();
        }
    } catch (const host::RuntimeError &e) {
        // The control is not yet in m_controls, so RemoveAll would not find it; it has to be
        // destroyed here.
        host::DestroyControl(control);
        ShowMessage(tr("%1 could not read its properties: run-time error %2: %3")
                        .arg(name)
                        .arg(e.number())
                        .arg(e.description()),
            true);
        return nullptr;
    }
    control->show();
    // Listing comes before UpdatePropertyNames, which looks up the target's class in m_controls
    // and would offer no names for an unlisted control.
    m_controls.append({className, name, control});
    UpdatePropertyNames();
    return control;
}

void HostWindow::RemoveAll()
{
    // The list is emptied before the first control is destroyed, so code that runs during the
    // destruction and looks in m_controls finds no pointer to a dying control.
    const QList<Placed> controls = m_controls;
    m_controls.clear();
    for (const Placed &p : controls)
        host::DestroyControl(p.control);
}

host::Control *HostWindow::FirstOf(const QString &className) const
{
    // The search follows the order of placing, and the class name must match exactly, case
    // included.
    for (const Placed &p : m_controls) {
        if (p.className == className)
            return p.control;
    }
    return nullptr;
}

bool HostWindow::OpenForm(const QString &path)
{
    host::Form form;
    try {
        // The file is read completely before RemoveAll, so a form that cannot be read leaves the
        // present one in place.
        form = host::Form::Load(path);
    } catch (const host::RuntimeError &e) {
        ShowMessage(tr("Cannot open the form: %1").arg(e.description()), true);
        return false;
    }
    RemoveAll();
    for (const host::FormEntry &entry : form.controls) {
        const QString name = entry.name.isEmpty() ? UniqueName(entry.className) : entry.name;
        // An entry that cannot be placed shows its own message and the loop goes on. The count
        // shown at the end is of controls really placed: three entries with one of an unknown
        // class give "2 controls", and the result is still true.
        Place(entry.className, name, entry.left, entry.top, &entry.bag);
    }
    m_formPath = path;
    m_formCaption = form.caption;
    // Cleared after the placing, because a control that reports a property change while loading
    // sets it.
    m_dirty = false;
    ShowMessage(tr("Opened %1 (%2 controls)").arg(path).arg(m_controls.size()));
    return true;
}

bool HostWindow::SaveForm(const QString &path)
{
    host::Form form;
    form.caption = m_formCaption.isEmpty() ? tr("Form1") : m_formCaption;
    try {
        // Every control writes its properties into memory before the file is touched, so an error
        // thrown by one of them leaves the file on disk as it was. m_formPath and m_dirty change
        // only after the save has succeeded.
        for (const Placed &p : m_controls) {
            host::FormEntry entry;
            entry.className = p.className;
            entry.name = p.name;
            const QRect g = p.control->geometry();
            entry.left = g.x() * host::TwipsPerPixel;
            entry.top = g.y() * host::TwipsPerPixel;
            entry.width = g.width() * host::TwipsPerPixel;
            entry.height = g.height() * host::TwipsPerPixel;
            p.control->WriteProperties(entry.bag);
            form.controls.append(entry);
        }
        form.Save(path);
    } catch (const host::RuntimeError &e) {
        ShowMessage(
            tr("Cannot save the form: run-time error %1: %2").arg(e.number()).arg(e.description()),
            true);
        return false;
    }
    m_formPath = path;
    m_dirty = false;
    ShowMessage(tr("Saved %1").arg(path));
    return true;
}

void HostWindow::LayOut(QWidget *side, const QString &formTitle, const QList<QWidget *> &rows,
    const QString &logCaption)
{
    auto *formBox = new QGroupBox(formTitle);
    auto *formLayout = new QVBoxLayout(formBox);
    formLayout->addWidget(m_formArea);

    auto *top = new QHBoxLayout;
    top->addWidget(side, 1);
    top->addWidget(formBox, 0);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addLayout(top);
    for (QWidget *row : rows)
        layout->addWidget(row);
    layout->addWidget(new QLabel(logCaption));
    // The log is the only item here with a stretch factor, so spare height goes to it first.
    layout->addWidget(m_log, 1);
    setCentralWidget(central);
}

void HostWindow::ShowMessage(const QString &text, bool failure)
{
    // Only the label needs its text escaped here, as Log and Print escape what they are given.
    SetMessageLine(m_message, ShownText(text));
    m_message->setStyleSheet(
        failure ? QStringLiteral("color: #b00000; font-weight: bold;") : QString());
    Log((failure ? QStringLiteral("!! ") : QStringLiteral("== ")) + text);
    if (m_scripted)
        Print((failure ? QStringLiteral("failure: ") : QStringLiteral("message: ")) + text);
}

void HostWindow::Log(const QString &line)
{
    m_log->appendPlainText(ShownText(line));
}

void HostWindow::UpdatePropertyNames()
{
    // Clearing an editable combo box also clears the typed text, and adding items may select the
    // first, so the text is kept and put back afterwards.
    const QString current = m_propertyName->currentText();
    m_propertyName->clear();
    if (host::Control *target = PropertyTarget()) {
        for (const Placed &p : m_controls) {
            if (p.control == target)
                m_propertyName->addItems(m_libraries.PropertiesOf(p.className));
        }
    }
    m_propertyName->setCurrentText(current);
}

void HostWindow::SetPropertyFromRow()
{
    host::Control *target = PropertyTarget();
    const QString name = m_propertyName->currentText().trimmed();
    if (!target) {
        ShowMessage(tr("No control to set %1 on").arg(name), true);
        return;
    }
    if (name.isEmpty()) {
        ShowMessage(tr("Enter the name of a property"), true);
        return;
    }
    const QString value = m_propertyValue->text();
    // The value is read back after it is set, so the message shows what the control now holds,
    // which may differ from what was typed. Both calls can throw, and either error ends up in the
    // same message.
    try {
        host::PropertyPage::SetPropertyText(target, name, value);
        ShowMessage(
            tr("%1 set to \"%2\"")
                .arg(name, ShownValue(name, host::PropertyPage::GetPropertyText(target, name))));
    } catch (const host::RuntimeError &e) {
        ShowMessage(tr("Cannot set %1: run-time error %2: %3")
                        .arg(name)
                        .arg(e.number())
                        .arg(e.description()),
            true);
    }
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
}

void HostWindow::Print(const QString &line)
{
    std::fprintf(stdout, "%s\n", ShownText(line).toUtf8().constData());
    // Flushed line by line, so that a program reading the output through a pipe sees each line at
    // once.
    std::fflush(stdout);
}

void HostWindow::RunScript(const QString &path)
{
    // Set at once rather than in ScriptMain, so messages shown before the script starts are
    // printed as well.
    m_scripted = true;
    // The zero timer fires only once the event loop runs. That matters because QApplication::exit
    // has no effect before then. With this window as the context, the call is dropped if the
    // window is destroyed first.
    QTimer::singleShot(0, this, [this, path] { ScriptMain(path); });
}

void HostWindow::ScriptMain(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "formhost: cannot read the script %s\n", qPrintable(path));
        QApplication::exit(3);
        return;
    }
    int status = 0;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        // Trimming also removes spaces at the end of a line, so a value cannot end in one.
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Only the first space splits: "setprop Caption Hello World" gives the verb "setprop" and
        // the rest "Caption Hello World".
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        const QString verb = space < 0 ? line : line.left(space);
        const QString rest = space < 0 ? QString() : line.mid(space + 1);
        // Ends the script early with status 0; the lines after it are not read as commands.
        if (verb == QLatin1String("quit"))
            break;
        if (!ScriptCommand(verb, rest)) {
            std::fprintf(stderr, "formhost: script line not run: %s\n", qPrintable(line));
            status = 3;
            break;
        }
    }
    QApplication::exit(status);
}

bool HostWindow::ScriptCommand(const QString &verb, const QString &rest)
{
    if (verb == QLatin1String("click")) {
        auto *button = findChild<QAbstractButton *>(rest);
        if (!button)
            return false;
        // A disabled button is reported but does not stop the script, so a script can test for
        // that state. An unknown name does stop it.
        if (!button->isEnabled()) {
            Print(QStringLiteral("disabled: ") + rest);
            return true;
        }
        button->click();
        return true;
    }
    if (verb == QLatin1String("field")) {
        const QString name = rest.section(QLatin1Char(' '), 0, 0);
        const QString value = rest.section(QLatin1Char(' '), 1);
        // The name is tried as a line edit, then a check box, then a combo box, and the first
        // match takes the value. A check box is ticked by "true" in any case and unticked by
        // anything else.
        if (auto *edit = findChild<QLineEdit *>(name)) {
            edit->setText(value);
            return true;
        }
        if (auto *box = findChild<QCheckBox *>(name)) {
            box->setChecked(value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
            return true;
        }
        if (auto *combo = findChild<QComboBox *>(name)) {
            combo->setCurrentText(value);
            return true;
        }
        return false;
    }
    if (verb == QLatin1String("setprop")) {
        // The command fills the row and presses its button, so it acts on PropertyTarget like a
        // user would. A property that cannot be set shows as a failure message and the script goes
        // on.
        m_propertyName->setCurrentText(rest.section(QLatin1Char(' '), 0, 0));
        m_propertyValue->setText(rest.section(QLatin1Char(' '), 1));
        m_setProperty->click();
        return true;
    }
    if (verb == QLatin1String("screenshot")) {
        // Pending layout and paint events are handled first, so the picture shows the effect of
        // the commands before it.
        QApplication::processEvents();
        const bool saved = grab().save(rest);
        Print((saved ? QStringLiteral("screenshot: ") : QStringLiteral("failure: screenshot "))
            + rest);
        return saved;
    }
    if (verb == QLatin1String("open"))
        return OpenForm(rest) || true;
    if (verb == QLatin1String("saveas"))
        return SaveForm(rest) || true;
    if (verb == QLatin1String("check")) {
        // check NAME.PROPERTY VALUE: compares without printing a password.
        const QString target = rest.section(QLatin1Char(' '), 0, 0);
        // For "check Box1.Text a b" the target is "Box1.Text" and the expected value "a b". With
        // no second part the expected value is empty.
        const QString expected = rest.section(QLatin1Char(' '), 1);
        const QString name = target.section(QLatin1Char('.'), 0, 0);
        const QString property = target.section(QLatin1Char('.'), 1);
        for (const Placed &p : m_controls) {
            if (p.name != name)
                continue;
            QString got;
            try {
                got = host::PropertyPage::GetPropertyText(p.control, property);
            } catch (const host::RuntimeError &e) {
                Print(QStringLiteral("check %1 failed: %2").arg(target, e.description()));
                return true;
            }
            // The true text is compared, exactly and with case, and only the printed one is
            // masked. A failed check does not stop the script or change its exit status, so the
            // caller has to read the output.
            if (got == expected)
                Print(QStringLiteral("check %1 ok").arg(target));
            else
                Print(QStringLiteral("check %1 failed: got \"%2\"")
                          .arg(target, ShownValue(property, got)));
            return true;
        }
        Print(QStringLiteral("check %1 failed: no control %2").arg(target, name));
        return true;
    }
    if (verb == QLatin1String("print")) {
        if (rest == QLatin1String("controls")) {
            for (const Placed &p : m_controls)
                Print(QStringLiteral("control %1 %2").arg(p.className, p.name));
            return true;
        }
        if (rest == QLatin1String("classes")) {
            for (const QString &cls : m_libraries.Classes())
                Print(QStringLiteral("class %1 %2").arg(cls, m_libraries.KindOf(cls)));
            return true;
        }
        if (rest == QLatin1String("props")) {
            for (const Placed &p : m_controls) {
                for (const QString &property : m_libraries.PropertiesOf(p.className)) {
                    Print(QStringLiteral("prop %1.%2=%3")
                              .arg(p.name, property,
                                  ShownValue(property,
                                      host::PropertyPage::GetPropertyText(p.control, property))));
                }
            }
            return true;
        }
        if (rest == QLatin1String("log")) {
            // Print does not write to the log, so printing it does not make it grow.
            for (const QString &line : m_log->toPlainText().split(QLatin1Char('\n')))
                Print(QStringLiteral("log: ") + line);
            return true;
        }
        if (rest == QLatin1String("message")) {
            // This is the label's own text, already escaped and cut after 400 characters; "print
            // log" gives the full length.
            Print(QStringLiteral("message: ") + m_message->text());
            return true;
        }
        return false;
    }
    // An unknown verb ends up here, and ScriptMain then stops with status 3.
    return false;
}

} // namespace formhost
