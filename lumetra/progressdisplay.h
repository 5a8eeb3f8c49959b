// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "lumetra/export.h"

#include "forms/control.h"

#include <QString>
#include <QVariant>
#include <array>

namespace host {
class Frame;
class Image;
class Label;
class PropertyBag;
class Shape;
class Timer;
} // namespace host

namespace lumetra {

// A fixed panel that shows the progress of one file transfer.
//
// The host sets FileNameToGet, SavingAs and BytesToGet, calls Initialize,
// calls BeginCalcs when the transfer starts and then sets BytesToGet and
// BytesReceived whenever more data has arrived. Every 250 ms the panel shows
// the percentage with a bar, the bytes received, the average rate, the
// elapsed and the remaining time, and moves a three-picture animation; the
// tick that finds the transfer complete shows it and stops. The control
// raises no events.
class LUMETRA_EXPORT ProgressDisplay : public host::Control
{
    Q_OBJECT
    // Sets the display of the Filename to Get.
    Q_PROPERTY(QString FileNameToGet READ FileNameToGet WRITE SetFileNameToGet)
    // Sets the display of the saving as filename.
    Q_PROPERTY(QString SavingAs READ SavingAs WRITE SetSavingAs)
    // Set the amount of bytes to get (max).
    Q_PROPERTY(qint32 BytesToGet READ BytesToGet WRITE SetBytesToGet)
    // Sets the bytes currently received. All calculations are based upon this.
    Q_PROPERTY(qint32 BytesReceived READ BytesReceived WRITE SetBytesReceived)
    // The text of the percentage label.
    Q_PROPERTY(QString PercentDone READ PercentDone WRITE SetPercentDone)
    // True shows the transfer as an upload; False (the default) as a download.
    Q_PROPERTY(bool Upload READ Upload WRITE SetUpload)

public:
    explicit ProgressDisplay(QWidget *parent = nullptr);
    ~ProgressDisplay() override;

    // The four stored fields. Setting one stores it and tells the container;
    // no label changes until the next Initialize or tick.
    QString FileNameToGet() const { return m_fileNameToGet; }
    void SetFileNameToGet(const QString &value);
    QString SavingAs() const { return m_savingAs; }
    void SetSavingAs(const QString &value);
    qint32 BytesToGet() const { return m_bytesToGet; }
    void SetBytesToGet(qint32 value);
    qint32 BytesReceived() const { return m_bytesReceived; }
    void SetBytesReceived(qint32 value);

    // Resets every shown value, empties the bar, stops the timer and hides the
    // moving pictures. BytesReceived and the animation's place stay.
    Q_INVOKABLE QVariant Initialize();
    // Notes the start time and starts the timer.
    Q_INVOKABLE QVariant BeginCalcs();
    // Stops the timer; the panel keeps what it shows.
    Q_INVOKABLE QVariant StopCalcs();

    // The caption of the percentage label.
    QString PercentDone() const;
    void SetPercentDone(const QString &value);

    // The direction the captions name: "Sending File:", "Bytes to Put:" and
    // "Bytes Sent:" for an upload, the download's captions otherwise.
    // Setting it changes those captions at once.
    bool Upload() const { return m_upload; }
    void SetUpload(bool value);

    // Life cycle.
    void InitProperties() override;
    void ReadProperties(host::PropertyBag &bag) override;
    void WriteProperties(host::PropertyBag &bag) override;

    // The handler of Timer1's tick; tests call it directly.
    void Timer1_Timer();

    // State and elements, for hosts and tests to look at.
    QString StartTime() const { return m_startTime; }
    qint16 AnimationStage() const { return m_animationStage; }
    host::Timer *Timer1() const { return m_timer1; }
    host::Label *info(int index) const { return m_info.at(index); }
    host::Image *ani(int index) const { return m_ani.at(index); }
    host::Frame *Frame1() const { return m_frame1; }
    host::Frame *Bar() const { return m_bar; }
    host::Shape *Shape1() const { return m_shape1; }
    host::Image *Image1() const { return m_image1; }
    host::Image *Image2() const { return m_image2; }
    // Label1 to Label8 by their number.
    host::Label *CaptionLabel(int number) const { return m_labels.at(number - 1); }

    QSize sizeHint() const override;

private:
    void SetBarPercent(qint16 percent);
    void ShowDirection();
    void buildPanel();

    QString m_fileNameToGet;
    QString m_savingAs;
    qint32 m_bytesToGet = 0;
    qint32 m_bytesReceived = 0;
    bool m_upload = false;
    QString m_startTime;
    qint16 m_animationStage = 0;

    host::Timer *m_timer1 = nullptr;
    host::Frame *m_frame1 = nullptr;
    host::Frame *m_bar = nullptr;
    host::Shape *m_shape1 = nullptr;
    host::Image *m_image1 = nullptr;
    host::Image *m_image2 = nullptr;
    std::array<host::Label *, 8> m_labels {};
    std::array<host::Label *, 8> m_info {};
    std::array<host::Image *, 3> m_ani {};
};

} // namespace lumetra
