// SPDX-License-Identifier: Apache-2.0
#include "host/tasks.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <cstdio>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <ucontext.h>

// On x86-64 a switch saves and restores the callee-saved registers and the
// stack pointer only. swapcontext also saves and restores the signal mask,
// a system call each way, which a job of a few milliseconds pays a dozen
// times; elsewhere it stays.
#if defined(__x86_64__) && !defined(HOST_TASKS_UCONTEXT)
#define HOST_TASKS_OWN_SWITCH 1
extern "C" void host_tasks_switch(void **saveStack, void *toStack);
asm(R"(
    .text
    .globl host_tasks_switch
    .hidden host_tasks_switch
    .type host_tasks_switch, @function
host_tasks_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size host_tasks_switch, .-host_tasks_switch
    .section .note.GNU-stack,"",@progbits
    .text
)");
#endif
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ANNOUNCE_STACK_SWITCHES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ANNOUNCE_STACK_SWITCHES 1
#endif
#endif
#ifdef HOST_ANNOUNCE_STACK_SWITCHES
#include <sanitizer/asan_interface.h>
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
#ifdef HOST_TASKS_OWN_SWITCH
    void *stack = nullptr; // the task's saved stack pointer while away
    // Where the task goes when it waits or ends: the stack that resumed it
    // last (the loop's, or another task's that ran the loop).
    void *back = nullptr;
#else
    ucontext_t context {};
    ucontext_t back {};
#endif
    void *stackLow = nullptr; // the usable stack, above its guard page
    std::size_t stackBytes = 0;
    const void *backBottom = nullptr;
    std::size_t backBytes = 0;
    Task *resumer = nullptr; // the task that was current when this one resumed
    bool active = false; // running, or waiting inside a task it resumed
    void *mapping = nullptr;
    std::size_t mappingBytes = 0;
    bool done = false;
    std::exception_ptr error;
    void *sanitizerStack = nullptr; // AddressSanitizer's record while away

    ~Task();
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

// Stacks of ended tasks, kept for the next ones of the thread: a job a file
// is then no mapping, guard page and unmapping each.
struct Stack
{
    void *mapping = nullptr;
    std::size_t bytes = 0;
};
constexpr std::size_t kKeptStacks = 8;
struct KeptStacks
{
    std::vector<Stack> stacks;
    bool open = true; // false once the thread's storage goes
    ~KeptStacks()
    {
        open = false;
        for (const Stack &stack : stacks)
            ::munmap(stack.mapping, stack.bytes);
    }
};
thread_local KeptStacks t_kept;

Task::~Task()
{
    if (!mapping)
        return;
    if (t_kept.open && t_kept.stacks.size() < kKeptStacks)
        t_kept.stacks.push_back({mapping, mappingBytes});
    else
        ::munmap(mapping, mappingBytes);
}

// Switches from the running stack to the task's (Resume) or back (the task
// waits or ends).
void SwitchIn(Task &task)
{
#ifdef HOST_TASKS_OWN_SWITCH
    host_tasks_switch(&task.back, task.stack);
#else
    ::swapcontext(&task.back, &task.context);
#endif
}

void SwitchOut(Task &task)
{
#ifdef HOST_TASKS_OWN_SWITCH
    host_tasks_switch(&task.stack, task.back);
#else
    ::swapcontext(&task.context, &task.back);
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
#ifdef HOST_TASKS_OWN_SWITCH
    // Back to the last resumer for good: this stack is never resumed again.
    SwitchOut(*task);
    std::abort();
#endif
    // Returning resumes uc_link: the task's back context, its last resumer.
}

void Prepare(Task &task)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    if (!t_kept.stacks.empty()) {
        const Stack kept = t_kept.stacks.back();
        t_kept.stacks.pop_back();
        task.mapping = kept.mapping;
        task.mappingBytes = kept.bytes;
#ifdef HOST_ANNOUNCE_STACK_SWITCHES
        // The frames the last task left on it are gone.
        __asan_unpoison_memory_region(static_cast<char *>(kept.mapping) + page, kept.bytes - page);
#endif
    } else {
        task.mappingBytes = kStackBytes + page;
        void *mapping = ::mmap(nullptr, task.mappingBytes, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED)
            throw std::runtime_error("no memory for a task stack");
        task.mapping = mapping;
        // The lowest page stays unmapped for access: an overflow faults at
        // once instead of writing over another task's memory.
        if (::mprotect(mapping, page, PROT_NONE) != 0)
            throw std::runtime_error("cannot protect a task stack");
    }
    task.stackLow = static_cast<char *>(task.mapping) + page;
    task.stackBytes = task.mappingBytes - page;
#ifdef HOST_TASKS_OWN_SWITCH
    // A frame host_tasks_switch returns through into TaskEntry: the control
    // words, six registers, and TaskEntry as the return address, aligned so
    // that TaskEntry starts as if called.
    auto top = reinterpret_cast<std::uintptr_t>(task.stackLow) + task.stackBytes;
    top &= ~std::uintptr_t(15);
    auto *slot = reinterpret_cast<std::uint64_t *>(top - 16);
    slot[1] = 0; // no caller beyond TaskEntry
    slot[0] = reinterpret_cast<std::uint64_t>(&TaskEntry);
    std::uint64_t *frame = slot - 7;
    for (int i = 1; i < 7; ++i)
        frame[i] = 0;
    std::uint32_t mxcsr = 0;
    std::uint16_t fpucw = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    std::memcpy(frame, &mxcsr, 4);
    std::memcpy(reinterpret_cast<char *>(frame) + 4, &fpucw, 2);
    task.stack = frame;
#else
    if (::getcontext(&task.context) != 0)
        throw std::runtime_error("getcontext failed");
    task.context.uc_stack.ss_sp = task.stackLow;
    task.context.uc_stack.ss_size = task.stackBytes;
    task.context.uc_link = &task.back;
    ::makecontext(&task.context, &TaskEntry, 0);
#endif
}

void Resume(Task &task)
{
    task.resumer = g_current;
    task.active = true;
    g_current = &task;
    void *saved = nullptr;
    StartSwitch(&saved, task.stackLow, task.stackBytes);
    SwitchIn(task);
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
        // Called from code the loop runs (or before it runs): its next wait
        // starts the task, with nothing posted to wake it.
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
    SwitchOut(*task);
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
