// The shared task executor: a pool that grows when every thread is busy, so a
// task that blocks never starves another, and reuses idle threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvia::plataforma {

class Tareas {
 public:
  Tareas() = default;
  // Waits for every task, then stops the threads.
  ~Tareas();
  Tareas(const Tareas&) = delete;
  Tareas& operator=(const Tareas&) = delete;

  // Starts a task and does not wait for it. An exception escaping a task ends the process.
  void lanzar(std::function<void()> tarea);
  // Blocks until no task is queued or running (tasks started meanwhile included).
  void esperarTodas();
  // Blocks until at most `n` tasks are queued or running (for instance, all
  // but one that is known to wait).
  void esperarQuedan(std::size_t n);
  std::size_t hilos() const;

  static Tareas& compartidas();

 private:
  void trabajar();

  mutable std::mutex cerrojo_;
  std::condition_variable hayTrabajo_;
  std::condition_variable sinTrabajo_;
  std::deque<std::function<void()>> cola_;
  std::vector<std::thread> hilos_;
  std::size_t libres_ = 0;
  std::size_t activas_ = 0;
  bool parar_ = false;
};

}  // namespace quorvia::plataforma
