// The shared task executor: a pool that grows when every thread is busy and
// reuses idle threads, up to a bound on the threads that run or wait on their
// own (I/O, the pacing gate, the clock). Beyond it tasks wait their turn in
// first-in-first-out order. A task that waits for work another task has still
// to do says so (`EsperaAjena`): its thread then does not count, so the pool
// grows past the bound rather than starve the task it waits for.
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
  // Threads that may run or wait on their own at once: enough for the four
  // gated requests, the storage transfers and the delayed saves, and a bound
  // on what hundreds of tasks queued behind a pause of the gate cost.
  static constexpr std::size_t kHilosMaximos = 64;

  explicit Tareas(std::size_t hilosMaximos = kHilosMaximos) : maximo_(hilosMaximos) {}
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
  // Tasks started and not yet taken by a thread.
  std::size_t enEspera() const;

  static Tareas& compartidas();

  // Held by a task while it waits for another task's work (a result another
  // task will produce): its thread stops counting against the bound, and a
  // thread is added if queued tasks would otherwise have none. Outside a pool
  // thread it does nothing.
  class EsperaAjena {
   public:
    EsperaAjena();
    ~EsperaAjena();
    EsperaAjena(const EsperaAjena&) = delete;
    EsperaAjena& operator=(const EsperaAjena&) = delete;

   private:
    Tareas* tareas_;
  };

 private:
  void trabajar();
  // Under cerrojo_: adds a thread when queued tasks outnumber idle threads and
  // the bound allows it.
  void crecerSiHaceFalta();

  mutable std::mutex cerrojo_;
  std::condition_variable hayTrabajo_;
  std::condition_variable sinTrabajo_;
  std::deque<std::function<void()>> cola_;
  std::vector<std::thread> hilos_;
  const std::size_t maximo_;
  std::size_t libres_ = 0;
  std::size_t ajenas_ = 0;  // threads inside an EsperaAjena
  std::size_t activas_ = 0;
  bool parar_ = false;
};

}  // namespace quorvia::plataforma
