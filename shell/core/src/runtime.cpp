/*
 * Runs submitted tasks on a fixed pool of named worker threads that share one queue guarded by
 * m_mutex and m_ready. spawn appends a task and wakes one worker, and each worker takes tasks in
 * order until stopping is set and the queue is empty. When shutdown, which the destructor also
 * runs, is called from outside the pool, queued tasks finish before it returns, and tasks spawned
 * after it starts are dropped.
 */
#include "vonu/shell/runtime.hpp"

#include <algorithm>

#include "vonu/panic/panic.hpp"

namespace vonu::shell {

AsyncRuntime::AsyncRuntime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([this, i] {
            panic::set_thread_name("async-worker-" + std::to_string(i));
            work();
        });
    }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
}

void AsyncRuntime::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        // A second call after the workers are cleared does nothing, so the destructor can follow
        // an explicit shutdown.
        if (m_stopping && m_workers.empty()) {
            return;
        }
        m_stopping = true;
    }
    m_ready.notify_all();
    for (auto& worker : m_workers) {
        // A thread cannot join itself, so when shutdown runs inside a task, that worker is
        // detached and finishes its loop on its own.
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            worker.join();
        } else if (worker.joinable()) {
            worker.detach();
        }
    }
    m_workers.clear();
}

bool AsyncRuntime::is_worker_thread() const {
    return std::ranges::any_of(m_workers, [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
}

void AsyncRuntime::work() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // The wait returns only when stopping is set or work is queued, and the worker leaves
            // only when the queue is empty, so stopping never drops tasks already queued.
            if (m_tasks.empty()) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // A task that fails ends alone, reported like a panic; the worker goes on with the next.
        panic::catch_unwind(task);
    }
}

} // namespace vonu::shell
