// One answer that several threads may wait for, each up to a time limit: the
// provider calls back on a thread of its own, the waiting file-system call
// gives up after its limit and the work carries on to its end without it.
// Work that comes in parts (the pages of a listing) tells each part, so that
// a caller may wait as long as the parts keep coming.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorvia::anfitrion {

template <typename T>
class Espera {
 public:
  using Instante = std::chrono::steady_clock::time_point;

  // The first answer counts; later ones are ignored.
  void cumplir(T valor) {
    {
      std::lock_guard l(m_);
      if (valor_) return;
      valor_ = std::move(valor);
    }
    cv_.notify_all();
  }
  // A part of the work arrived: waits with `esperarMientrasAvance` start over.
  void avanzar() {
    {
      std::lock_guard l(m_);
      ultimoAvance_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  // The answer, or none once `limite` has passed without one.
  std::optional<T> esperar(std::chrono::steady_clock::duration limite) const {
    std::unique_lock l(m_);
    cv_.wait_for(l, limite, [&] { return valor_.has_value(); });
    return valor_;
  }
  // The answer moved out, for work that has one waiter only (a page of a
  // listing, which may hold a whole large folder): the wait keeps no copy.
  // Or none once `limite` has passed without it. Later answers are still
  // ignored.
  std::optional<T> tomar(std::chrono::steady_clock::duration limite) {
    std::unique_lock l(m_);
    cv_.wait_for(l, limite, [&] { return valor_.has_value(); });
    return std::move(valor_);
  }
  // The answer, or none once `limite` has passed with neither the answer nor
  // a part of the work since the wait began or since the last part.
  std::optional<T> esperarMientrasAvance(std::chrono::steady_clock::duration limite) const {
    std::unique_lock l(m_);
    const Instante inicio = std::chrono::steady_clock::now();
    for (;;) {
      const Instante desde = ultimoAvance_ && *ultimoAvance_ > inicio ? *ultimoAvance_ : inicio;
      if (cv_.wait_until(l, desde + limite,
                         [&] { return valor_.has_value() || ultimoAvance_ > desde; })) {
        if (valor_) return valor_;
      } else {
        return valor_;
      }
    }
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<T> valor_;
  std::optional<Instante> ultimoAvance_;
};

}  // namespace quorvia::anfitrion
