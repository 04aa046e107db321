/*
 * Runs functions on threads of their own and keeps each thread until it is joined, by a later Go
 * that finds it finished or by JoinAll.
 */
#include "internal/control/server_internal.h"

namespace orvane::control {

void TaskSet::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.join();  // they have returned; this only reaps them
}

void TaskSet::JoinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the same lock as the swap, so no later Go can add a thread that the joins below
    // would miss.
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

}  // namespace orvane::control
