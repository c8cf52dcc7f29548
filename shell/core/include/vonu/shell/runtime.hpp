// The async runtime: a small fixed pool of worker threads for plugin work, the update check and
// the second-instance callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vonu::shell {

class AsyncRuntime {
public:
    explicit AsyncRuntime(std::size_t workers);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Queues a task; any thread. Tasks queued after shutdown() are dropped. A task that throws
    // ends alone: what it threw is reported through the panic hook as a panic of its worker
    // (unless it was a panic, reported already), and the worker goes on with the next task.
    void spawn(std::function<void()> task);
    // Stops taking tasks, lets the running ones finish and joins the workers.
    void shutdown();
    // True on one of this runtime's worker threads.
    bool is_worker_thread() const;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

} // namespace vonu::shell
