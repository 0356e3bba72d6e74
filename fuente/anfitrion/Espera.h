// One answer that several threads may wait for, each up to a time limit: the
// provider calls back on a thread of its own, the waiting file-system call
// gives up after its limit and the work carries on to its end without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorvia::anfitrion {

template <typename T>
class Espera {
 public:
  // The first answer counts; later ones are ignored.
  void cumplir(T valor) {
    {
      std::lock_guard l(m_);
      if (valor_) return;
      valor_ = std::move(valor);
    }
    cv_.notify_all();
  }
  // The answer, or none once `limite` has passed without one.
  std::optional<T> esperar(std::chrono::steady_clock::duration limite) const {
    std::unique_lock l(m_);
    cv_.wait_for(l, limite, [&] { return valor_.has_value(); });
    return valor_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<T> valor_;
};

}  // namespace quorvia::anfitrion
