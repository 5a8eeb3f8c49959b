// SPDX-License-Identifier: Apache-2.0
// The host's adjustments of the form's ProgressDisplay. The panel lays out
// its labels at fixed places; the host finds them by what they show and
// where they sit, and changes only captions and the rate box's width and
// face.

#include "panelfit.h"

#include "forms/elements.h"

#include <QEvent>
#include <QFontMetrics>
#include <QString>

namespace formhost {

namespace {

struct Caption
{
    const char *download;
    const char *upload;
};

// Upload forms no longer than the download forms: the boxes are sized for
// those.
const Caption directionCaptions[] = {
    {"Retrieving File:", "Sending File:"},
    {"Bytes to Get:", "Bytes to Put:"},
    {"Bytes Received:", "Bytes Sent:"},
};

// The rate box sits on the rate row right of its caption; the remaining-time
// caption begins at this left edge of the same row (twips).
constexpr float RateRowTop = 1620;
constexpr float RateLeft = 1395;
constexpr float NextCaptionLeft = 2370;
constexpr float Gap = 30;

QList<host::Label *> labels(QWidget *display)
{
    return display ? display->findChildren<host::Label *>() : QList<host::Label *>();
}

} // namespace

void FitPanelToDirection(QWidget *display, bool upload)
{
    for (host::Label *label : labels(display)) {
        for (const Caption &c : directionCaptions) {
            const QString down = QString::fromLatin1(c.download);
            const QString up = QString::fromLatin1(c.upload);
            if (label->Caption() == down || label->Caption() == up)
                label->SetCaption(upload ? up : down);
        }
    }
}

QWidget *RateBox(QWidget *display)
{
    for (host::Label *label : labels(display)) {
        if (qFuzzyCompare(label->Top(), RateRowTop) && qFuzzyCompare(label->Left(), RateLeft))
            return label;
    }
    return nullptr;
}

namespace {

// Before each painting of the rate box: the panel's own face when the text
// fits, a smaller one (in half points, down to 4) when it would not.
class RateFitter : public QObject
{
public:
    RateFitter(host::Label *box)
        : QObject(box)
        , m_box(box)
        , m_face(box->font())
    { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_box && event->type() == QEvent::Paint) {
            QFont font = m_face;
            while (QFontMetrics(font).horizontalAdvance(m_box->Caption()) > m_box->width()
                && font.pointSizeF() > 4.0)
                font.setPointSizeF(font.pointSizeF() - 0.5);
            if (font != m_box->font())
                m_box->setFont(font);
        }
        return false;
    }

private:
    host::Label *m_box;
    QFont m_face;
};

} // namespace

bool FitRateBox(QWidget *display)
{
    auto *box = static_cast<host::Label *>(RateBox(display));
    if (!box)
        return false;
    box->SetWidth(NextCaptionLeft - Gap - RateLeft);
    box->installEventFilter(new RateFitter(box));
    return true;
}

} // namespace formhost
