#include "host/tasks.h"

#include <QCoreApplication>
#include <QEventLoop>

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

ucontext_t g_loopContext;
Task *g_current = nullptr;

// AddressSanitizer is told of every switch between the loop's stack and a
// task's: otherwise it takes a task's frames for the loop's, and an exception
// unwinding a task's stack leaves stale poison that it reports falsely. A
// null save marks the last switch away from a task. Without the sanitizer
// both are nothing.
const void *g_loopStackBottom = nullptr;
std::size_t g_loopStackBytes = 0;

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
    FinishSwitch(nullptr, &g_loopStackBottom, &g_loopStackBytes);
    Task *task = g_current;
    try {
        task->body();
    } catch (...) {
        task->error = std::current_exception();
    }
    task->done = true;
    StartSwitch(nullptr, g_loopStackBottom, g_loopStackBytes);
    // Returning resumes uc_link: the loop.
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
    task.context.uc_link = &g_loopContext;
    ::makecontext(&task.context, &TaskEntry, 0);
}

void Resume(Task &task)
{
    g_current = &task;
    void *saved = nullptr;
    StartSwitch(&saved, task.context.uc_stack.ss_sp, task.context.uc_stack.ss_size);
    ::swapcontext(&g_loopContext, &task.context);
    FinishSwitch(saved, nullptr, nullptr);
    g_current = nullptr;
}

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
    StartSwitch(&task->sanitizerStack, g_loopStackBottom, g_loopStackBytes);
    ::swapcontext(&task->context, &g_loopContext);
    FinishSwitch(task->sanitizerStack, &g_loopStackBottom, &g_loopStackBytes);
    return true;
}

} // namespace detail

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
