// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "lumetra/progressdisplay.h"

#include "forms/control.h"
#include "forms/elements.h"
#include "host/runtime.h"

#include <QDateTime>
#include <QLocale>
#include <gtest/gtest.h>
#include <memory>

// A display in an English (United States) locale under a clock the test moves.
class DisplayTest : public ::testing::Test
{
protected:
    // QLocale() copies the default in force before the test, so TearDown can put it back for tests
    // that share the process.
    void SetUp() override
    {
        m_savedLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        now = QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0));
        // The lambda reads the member now at each call, so a test moves time by assigning to it.
        // It captures this, so TearDown must remove it before the fixture goes away.
        host::SetClockForTesting([this] { return now; });
        display = std::make_unique<lumetra::ProgressDisplay>();
        display->SetContainer(&container);
    }
    void TearDown() override
    {
        // The display is destroyed first, while the container and the test clock it was set up
        // with still exist.
        display.reset();
        host::SetClockForTesting({});
        QLocale::setDefault(m_savedLocale);
    }

    QString info(int i) const { return display->info(i)->Caption(); }

    QDateTime now;
    host::SimpleContainer container;
    std::unique_ptr<lumetra::ProgressDisplay> display;

private:
    QLocale m_savedLocale;
};
