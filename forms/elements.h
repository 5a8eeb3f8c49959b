// SPDX-License-Identifier: Apache-2.0
// Display elements of a form (label, image, shape, text box, frame): geometry
// in twips, painted in pixels.

#pragma once

#include "forms/export.h"

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QLineEdit;
class QPainter;
class QResizeEvent;

namespace host {

constexpr float TwipsPerPixel = 15.0f; // at 96 dpi

// A display element: geometry kept in twips (single precision, relative to
// its container), painted in pixels.
class FORMS_EXPORT Element : public QWidget
{
    Q_OBJECT
public:
    explicit Element(QWidget *parent = nullptr);

    float Left() const { return m_left; }
    float Top() const { return m_top; }
    float Width() const { return m_width; }
    float Height() const { return m_height; }
    void SetLeft(float twips) { Move(twips, m_top, m_width, m_height); }
    void SetTop(float twips) { Move(m_left, twips, m_width, m_height); }
    void SetWidth(float twips) { Move(m_left, m_top, twips, m_height); }
    void SetHeight(float twips) { Move(m_left, m_top, m_width, twips); }
    void Move(float left, float top, float width, float height);

    bool Visible() const { return !isHidden(); }
    void SetVisible(bool visible) { setVisible(visible); }

protected:
    // Stores a value that shows in the painting, and repaints.
    template<typename T> void repaintWith(T &field, const T &value)
    {
        field = value;
        update();
    }

private:
    void place();
    float m_left = 0, m_top = 0, m_width = 0, m_height = 0;
};

class FORMS_EXPORT Label : public Element
{
    Q_OBJECT
public:
    explicit Label(QWidget *parent = nullptr);
    QString Caption() const { return m_caption; }
    void SetCaption(const QString &caption);
    Qt::Alignment Alignment() const { return m_alignment; }
    void SetAlignment(Qt::Alignment alignment) { repaintWith(m_alignment, alignment); }
    QColor ForeColor() const { return m_foreColor; }
    void SetForeColor(const QColor &color) { repaintWith(m_foreColor, color); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignTop;
    QColor m_foreColor;
};

class FORMS_EXPORT Image : public Element
{
    Q_OBJECT
public:
    explicit Image(QWidget *parent = nullptr);
    QPixmap Picture() const { return m_picture; }
    void SetPicture(const QPixmap &picture) { repaintWith(m_picture, picture); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_picture;
};

// A rectangle shape. With DrawMode NotMaskPen each pixel under the shape
// becomes the bitwise inverse of (fill colour AND the pixel beneath).
class FORMS_EXPORT Shape : public Element
{
    Q_OBJECT
public:
    enum class DrawMode { CopyPen, NotMaskPen };
    explicit Shape(QWidget *parent = nullptr);
    QColor FillColor() const { return m_fill; }
    void SetFillColor(const QColor &color) { repaintWith(m_fill, color); }
    DrawMode Mode() const { return m_mode; }
    void SetDrawMode(DrawMode mode) { repaintWith(m_mode, mode); }
    bool Bordered() const { return m_border; }
    void SetBordered(bool border) { repaintWith(m_border, border); }
    // Paints the shape onto a painter that already holds what lies beneath
    // (the container calls it after painting its other children), in the
    // shape's own coordinates.
    void paintOnto(QPainter &painter) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill = Qt::black;
    DrawMode m_mode = DrawMode::CopyPen;
    bool m_border = true;
};

class FORMS_EXPORT TextBox : public Element
{
    Q_OBJECT
public:
    explicit TextBox(QWidget *parent = nullptr);
    QString Text() const;
    void SetText(const QString &text);
    void SetPasswordChar(QChar c); // QChar() for none
    QChar PasswordChar() const { return m_passwordChar; }
    QLineEdit *editor() const { return m_edit; }

signals:
    // Every change of Text, by the user or by SetText.
    void Change();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLineEdit *m_edit;
    QChar m_passwordChar;
};

// A frame or a picture box: a container of elements, with an optional caption.
class FORMS_EXPORT Frame : public Element
{
    Q_OBJECT
public:
    explicit Frame(QWidget *parent = nullptr);
    QString Caption() const { return m_caption; }
    void SetCaption(const QString &caption) { repaintWith(m_caption, caption); }
    bool Bordered() const { return m_border; }
    void SetBordered(bool border) { repaintWith(m_border, border); }
    QColor BackColor() const { return m_back; }
    void SetBackColor(const QColor &color) { repaintWith(m_back, color); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
    bool m_border = true;
    QColor m_back;
};

} // namespace host
