// SPDX-License-Identifier: Apache-2.0
// formhost: a form host for the Ferrow and Lumetra controls.
//
//   formhost [FORM.json]              run the form (a built-in one when none)
//   formhost --design [FORM.json]     design a form
//
// For tests, --script FILE runs commands against the window once it is up,
// one per line, printing results on stdout, then quits:
//   field NAME TEXT        set a field (host, port, user, password, remotedir,
//                          remotefile, localfile, newname, command; ascii true)
//   click BUTTON           click a button by its object name
//   setprop NAME VALUE     set a property of the engine (run) or the selection
//   select NAME...         select controls (design); the first is edited
//   page ELEMENT TEXT      type into a text box of the open property page
//   open PATH, saveas PATH open or save a form
//   check CTRL.PROP VALUE  compare a property's text
//   cancel-on-progress     click Cancel on the next progress event (run)
//   wait-percent TEXT      wait (bounded) until the panel shows TEXT (run)
//   print controls|classes|props|log|message|percent|lasterror
//   screenshot PATH, screenshot-page PATH, quit
#include "components.h"
#include "designwindow.h"
#include "runwindow.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace {

void usage(FILE *to)
{
    std::fputs("usage: formhost [--design] [FORM.json] [--script FILE]\n"
               "  Runs a form holding an engine and a ProgressDisplay, or designs one.\n"
               "  The component libraries are found in ../lib beside the program,\n"
               "  or in the folders of FERROW_COMPONENT_PATH.\n",
        to);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Ferrow"));
    QCoreApplication::setApplicationName(QStringLiteral("formhost"));

    bool design = false;
    QString formPath;
    QString scriptPath;
    const QStringList args = QCoreApplication::arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--design")) {
            design = true;
        } else if (a == QLatin1String("--script") && i + 1 < args.size()) {
            scriptPath = args[++i];
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            usage(stdout);
            return 0;
        } else if (a.startsWith(QLatin1Char('-')) || !formPath.isEmpty()) {
            usage(stderr);
            return 2;
        } else {
            formPath = a;
        }
    }

    formhost::ComponentLibraries libraries;
    QString error;
    if (!libraries.Load(&error)) {
        std::fprintf(stderr, "formhost: %s\n", qPrintable(error));
        if (scriptPath.isEmpty())
            QMessageBox::critical(nullptr, QStringLiteral("formhost"), error);
        return 2;
    }

    std::unique_ptr<formhost::HostWindow> window;
    if (design) {
        auto *w = new formhost::DesignWindow(libraries);
        window.reset(w);
        if (!formPath.isEmpty())
            w->OpenForm(formPath);
        if (!scriptPath.isEmpty())
            w->RunScript(scriptPath);
    } else {
        auto *w = new formhost::RunWindow(libraries);
        window.reset(w);
        if (!scriptPath.isEmpty())
            w->RunScript(scriptPath);
        if (formPath.isEmpty() || !w->OpenForm(formPath))
            w->UseDefaultForm();
        w->Attach();
    }
    window->show();
    const int status = app.exec();
    window.reset();
    return status;
}
