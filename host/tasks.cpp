// SPDX-License-Identifier: Apache-2.0
#include "host/tasks.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <cstdio>

#include <exception>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ANNOUNCE_STACK_SWITCHES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ANNOUNCE_STACK_SWITCHES 1
#endif
#endif
#ifdef HOST_ANNOUNCE_STACK_SWITCHES
#include <sanitizer/common_interface_defs.h>
#endif

namespace host {

namespace {

// Engine calls, Qt and the file table nest a few dozen frames deep; the
// pages are only committed when touched.
constexpr std::size_t kStackBytes = 1024 * 1024;

struct Task
{
    std::function<void()> body;
    ucontext_t context {};
    // Where the task goes when it waits or ends: the context that resumed it
    // last (the loop's stack, or another task's that ran the loop).
    ucontext_t back {};
    const void *backBottom = nullptr;
    std::size_t backBytes = 0;
    Task *resumer = nullptr; // the task that was current when this one resumed
    bool active = false; // running, or waiting inside a task it resumed
    void *mapping = nullptr;
    std::size_t mappingBytes = 0;
    bool done = false;
    std::exception_ptr error;
    void *sanitizerStack = nullptr; // AddressSanitizer's record while away

    ~Task()
    {
        if (mapping)
            ::munmap(mapping, mappingBytes);
    }
};

// Each thread runs tasks of its own.
thread_local Task *g_current = nullptr;

// AddressSanitizer is told of every switch between a resumer's stack and a
// task's: otherwise it takes a task's frames for the loop's, and an exception
// unwinding a task's stack leaves stale poison that it reports falsely. A
// null save marks the last switch away from a task. Without the sanitizer
// both are nothing.

void StartSwitch(void **save, const void *bottom, std::size_t bytes)
{
#ifdef HOST_ANNOUNCE_STACK_SWITCHES
    __sanitizer_start_switch_fiber(save, bottom, bytes);
#else
    (void)save, (void)bottom, (void)bytes;
#endif
}

void FinishSwitch(void *saved, const void **fromBottom, std::size_t *fromBytes)
{
#ifdef HOST_ANNOUNCE_STACK_SWITCHES
    __sanitizer_finish_switch_fiber(saved, fromBottom, fromBytes);
#else
    (void)saved, (void)fromBottom, (void)fromBytes;
#endif
}

void TaskEntry()
{
    Task *task = g_current;
    FinishSwitch(nullptr, &task->backBottom, &task->backBytes);
    try {
        task->body();
    } catch (...) {
        task->error = std::current_exception();
    }
    task->done = true;
    StartSwitch(nullptr, task->backBottom, task->backBytes);
    // Returning resumes uc_link: the task's back context, its last resumer.
}

void Prepare(Task &task)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    task.mappingBytes = kStackBytes + page;
    void *mapping = ::mmap(nullptr, task.mappingBytes, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        throw std::runtime_error("no memory for a task stack");
    task.mapping = mapping;
    // The lowest page stays unmapped for access: an overflow faults at once
    // instead of writing over another task's memory.
    if (::mprotect(mapping, page, PROT_NONE) != 0)
        throw std::runtime_error("cannot protect a task stack");
    if (::getcontext(&task.context) != 0)
        throw std::runtime_error("getcontext failed");
    task.context.uc_stack.ss_sp = static_cast<char *>(mapping) + page;
    task.context.uc_stack.ss_size = kStackBytes;
    task.context.uc_link = &task.back;
    ::makecontext(&task.context, &TaskEntry, 0);
}

void Resume(Task &task)
{
    task.resumer = g_current;
    task.active = true;
    g_current = &task;
    void *saved = nullptr;
    StartSwitch(&saved, task.context.uc_stack.ss_sp, task.context.uc_stack.ss_size);
    ::swapcontext(&task.back, &task.context);
    FinishSwitch(saved, nullptr, nullptr);
    g_current = task.resumer;
    task.active = false;
}

// The tasks StartTask began on this thread. Each is resumed whenever the
// thread's event loop is about to wait (all that was pending has run), which
// is when what it waits for may have changed; one that has ended is told to
// its owner through the loop.
class Background : public QObject
{
public:
    struct Entry
    {
        std::unique_ptr<Task> task;
        std::function<void()> finished;
    };

    static Background &ofThisThread()
    {
        thread_local QPointer<Background> background;
        if (!background) {
            background = new Background;
            // Gone with the thread's objects; a new one is made if needed.
            QObject::connect(QThread::currentThread(), &QThread::finished, background.data(),
                &QObject::deleteLater);
        }
        return *background;
    }

    void Add(Entry entry)
    {
        Hook();
        entries.push_back(std::move(entry));
        // The loop may be waiting already: wake it, so that the task starts.
        QMetaObject::invokeMethod(
            this, [this] { ResumeAll(); }, Qt::QueuedConnection);
    }

    bool Idle() const { return entries.empty(); }

private:
    void Hook()
    {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        if (dispatcher == hooked)
            return;
        hooked = dispatcher;
        if (dispatcher)
            QObject::connect(
                dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { ResumeAll(); },
                Qt::DirectConnection);
    }

    void ResumeAll()
    {
        // Tasks may start tasks meanwhile: those run from the next pass.
        const std::size_t count = entries.size();
        for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
            Task &task = *entries[i].task;
            if (!task.done && !task.active)
                Resume(task);
        }
        for (std::size_t i = 0; i < entries.size();) {
            if (!entries[i].task->done) {
                ++i;
                continue;
            }
            Entry ended = std::move(entries[i]);
            entries.erase(entries.begin() + std::ptrdiff_t(i));
            if (ended.task->error) {
                try {
                    std::rethrow_exception(ended.task->error);
                } catch (const std::exception &error) {
                    std::fprintf(stderr, "a task ended with an exception: %s\n", error.what());
                } catch (...) {
                    std::fprintf(stderr, "a task ended with an exception\n");
                }
            }
            ended.task.reset(); // its stack is left for good: free it now
            if (ended.finished)
                QMetaObject::invokeMethod(this, std::move(ended.finished), Qt::QueuedConnection);
        }
    }

    std::vector<Entry> entries;
    QAbstractEventDispatcher *hooked = nullptr;
};

} // namespace

bool InConcurrentTask()
{
    return g_current != nullptr;
}

namespace detail {

bool YieldFromTask()
{
    Task *task = g_current;
    if (!task)
        return false;
    StartSwitch(&task->sanitizerStack, task->backBottom, task->backBytes);
    ::swapcontext(&task->context, &task->back);
    FinishSwitch(task->sanitizerStack, &task->backBottom, &task->backBytes);
    return true;
}

} // namespace detail

void StartTask(std::function<void()> body, std::function<void()> finished)
{
    auto task = std::make_unique<Task>();
    task->body = std::move(body);
    Prepare(*task);
    Background::ofThisThread().Add({std::move(task), std::move(finished)});
}

void RunConcurrently(const std::vector<std::function<void()>> &tasks)
{
    if (tasks.size() <= 1 || g_current) {
        for (const auto &body : tasks)
            body();
        return;
    }
    std::vector<std::unique_ptr<Task>> running;
    for (const auto &body : tasks) {
        auto task = std::make_unique<Task>();
        task->body = body;
        Prepare(*task);
        running.push_back(std::move(task));
    }
    for (auto &task : running)
        Resume(*task);
    for (;;) {
        bool anyLeft = false;
        for (auto &task : running)
            anyLeft = anyLeft || !task->done;
        if (!anyLeft)
            break;
        // One pass of the loop, then every task looks at what it changed.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        for (auto &task : running) {
            if (!task->done)
                Resume(*task);
        }
    }
    for (auto &task : running) {
        if (task->error)
            std::rethrow_exception(task->error);
    }
}

} // namespace host
