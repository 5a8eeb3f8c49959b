// SPDX-License-Identifier: Apache-2.0
// Placing and painting the display elements (elements.h).

#include "forms/elements.h"

#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace host {

namespace {

int pixelsOf(float twips)
{
    // Clamped so that an absurd twips value gives a far-off widget, not an
    // undefined conversion.
    const double px = std::clamp(double(twips) / TwipsPerPixel, -1.0e6, 1.0e6);
    return std::isnan(px) ? 0 : int(std::lround(px));
}

} // namespace

Element::Element(QWidget *parent)
    : QWidget(parent)
{ }

void Element::Move(float left, float top, float width, float height)
{
    m_left = left;
    m_top = top;
    m_width = width;
    m_height = height;
    place();
}

void Element::place()
{
    setGeometry(pixelsOf(m_left), pixelsOf(m_top), std::max(0, pixelsOf(m_width)),
        std::max(0, pixelsOf(m_height)));
}

// Label ---------------------------------------------------------------------

Label::Label(QWidget *parent)
    : Element(parent)
{
    // What lies beneath shows through around the text.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void Label::SetCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    update();
}

void Label::paintEvent(QPaintEvent *)
{
    if (m_caption.isEmpty())
        return;
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(m_foreColor.isValid() ? m_foreColor : palette().color(QPalette::WindowText));
    painter.drawText(rect(), int(m_alignment), m_caption);
}

// Image ---------------------------------------------------------------------

Image::Image(QWidget *parent)
    : Element(parent)
{ }

void Image::paintEvent(QPaintEvent *)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

// Shape ---------------------------------------------------------------------

Shape::Shape(QWidget *parent)
    : Element(parent)
{
    // Never fill a background of our own: NotMaskPen must combine with the
    // pixels of whatever was painted beneath.
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Shape::paintOnto(QPainter &painter) const
{
    const QRect area(0, 0, width(), height());
    if (area.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (m_mode == DrawMode::NotMaskPen)
        painter.setCompositionMode(QPainter::RasterOp_NotSourceOrNotDestination);
    QColor fill = m_fill;
    fill.setAlpha(255);
    painter.fillRect(area, fill);
    if (m_border) {
        painter.setPen(QPen(palette().color(QPalette::WindowText), 0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(area.adjusted(0, 0, -1, -1));
    }
    painter.restore();
}

void Shape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintOnto(painter);
}

// TextBox -------------------------------------------------------------------

TextBox::TextBox(QWidget *parent)
    : Element(parent)
    , m_edit(new QLineEdit(this))
{
    // A text box holds any text it is given; the editor's default cap would
    // cut long texts silently.
    m_edit->setMaxLength(std::numeric_limits<int>::max());
    connect(m_edit, &QLineEdit::textChanged, this, [this] { emit Change(); });
}

QString TextBox::Text() const
{
    return m_edit->text();
}

void TextBox::SetText(const QString &text)
{
    m_edit->setText(text);
}

void TextBox::SetPasswordChar(QChar c)
{
    m_passwordChar = c;
    if (c.isNull()) {
        m_edit->setEchoMode(QLineEdit::Normal);
        m_edit->setStyleSheet(QString());
    } else {
        m_edit->setStyleSheet(
            QStringLiteral("QLineEdit { lineedit-password-character: %1; }").arg(int(c.unicode())));
        m_edit->setEchoMode(QLineEdit::Password);
    }
}

void TextBox::resizeEvent(QResizeEvent *event)
{
    Element::resizeEvent(event);
    m_edit->setGeometry(rect());
}

// Frame ---------------------------------------------------------------------

Frame::Frame(QWidget *parent)
    : Element(parent)
{ }

void Frame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor back = m_back.isValid() ? m_back : palette().color(QPalette::Window);
    painter.fillRect(rect(), back);
    if (!m_border && m_caption.isEmpty())
        return;
    const QFontMetrics metrics(font());
    // The border runs through the middle of the caption line, as a group box's does.
    const int top = m_caption.isEmpty() ? 0 : metrics.height() / 2;
    if (m_border) {
        painter.setPen(QPen(palette().color(QPalette::Mid), 0));
        painter.drawRect(QRect(0, top, width() - 1, height() - 1 - top));
    }
    if (!m_caption.isEmpty()) {
        const int textWidth = metrics.horizontalAdvance(m_caption);
        const QRect textRect(6, 0, textWidth + 4, metrics.height());
        painter.fillRect(textRect, back);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(textRect, Qt::AlignCenter, m_caption);
    }
}

} // namespace host
