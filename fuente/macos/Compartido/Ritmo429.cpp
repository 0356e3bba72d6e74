#include "Compartido/Ritmo429.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "Compartido/RegistroDrive.h"
#include "plataforma/url.h"

namespace quorvia {

namespace {

std::string_view recortar(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// A plain decimal number: optional sign, digits, optional fraction. Exponents,
// "inf" and "nan" are not decimal numbers.
std::optional<double> numeroDecimal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digitos = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digitos;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digitos;
  }
  if (digitos == 0 || i != t.size()) return std::nullopt;
  const std::string_view sinSigno = t.front() == '+' ? t.substr(1) : t;
  double valor = 0;
  const auto [fin, error] = std::from_chars(sinSigno.data(), sinSigno.data() + sinSigno.size(), valor);
  if (error == std::errc::result_out_of_range) {
    // Too large means the longest pause; too small (a long run of zeros after
    // the point) is a pause of no length, not a long one. Negative is 0 either way.
    if (sinSigno.front() == '-') return 0.0;
    const std::string_view entera = sinSigno.substr(0, sinSigno.find('.'));
    return entera.find_first_not_of('0') != std::string_view::npos ? Compuerta429::kPausaMaxima : 0.0;
  }
  if (error != std::errc() || fin != sinSigno.data() + sinSigno.size()) return std::nullopt;
  return valor;
}

double estiramientoAleatorio() {
  thread_local std::mt19937_64 generador{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.25)(generador);
}

std::chrono::nanoseconds aDuracion(double segundos) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(segundos * 1e9)));
}

}  // namespace

Compuerta429::Compuerta429(plataforma::Reloj& reloj, std::function<double()> estirar)
    : reloj_(reloj), estirar_(std::move(estirar)) {}

Compuerta429::Compuerta429(plataforma::Reloj& reloj)
    : Compuerta429(reloj, &estiramientoAleatorio) {}

Compuerta429& Compuerta429::compartida() {
  static auto* compuerta = new Compuerta429(plataforma::Reloj::sistema());
  return *compuerta;
}

// One line for everybody who cannot pass at once, whether for the pause or for
// a place: only the first of the line waits on the clock or for a place, the
// others wait to become first. So requests pass in the order they arrived,
// nobody who arrives later slips past the line, and a pause that ends lets the
// line through one by one instead of in a scramble.
void Compuerta429::entrar() {
  std::unique_lock l(cerrojo_);
  if (cola_.empty() && pausaHasta_ <= reloj_.marca() && enVuelo_ < kPlazas) {
    ++enVuelo_;
    return;
  }
  auto turno = std::make_shared<Esperando>();
  cola_.push_back(turno);
  if (cola_.front() == turno) turno->despierto = true;
  for (;;) {
    turno->despertar.wait(l, [&] { return turno->despierto; });
    // First of the line from here on.
    const Marca hasta = pausaHasta_;
    const Marca ahora = reloj_.marca();
    if (hasta > ahora) {
      // The pause may move while we sleep: read it again afterwards.
      l.unlock();
      reloj_.dormir(hasta - ahora);
      l.lock();
      continue;
    }
    if (enVuelo_ >= kPlazas) {
      turno->despierto = false;  // until salir() frees a place
      continue;
    }
    ++enVuelo_;
    cola_.pop_front();
    avisarPrimero();
    return;
  }
}

void Compuerta429::avisarPrimero() {
  if (cola_.empty()) return;
  Esperando& primero = *cola_.front();
  primero.despierto = true;
  primero.despertar.notify_one();
}

void Compuerta429::salir() {
  std::lock_guard l(cerrojo_);
  salirBloqueado();
}

void Compuerta429::salirBloqueado() {
  --enVuelo_;
  avisarPrimero();
}

double Compuerta429::registrar429(const std::optional<std::string>& retryAfter) {
  std::lock_guard l(cerrojo_);
  return registrar429Bloqueado(retryAfter);
}

double Compuerta429::registrar429Bloqueado(const std::optional<std::string>& retryAfter) {
  // A date in Retry-After is read against the system clock; the pause it
  // gives runs on the steady one.
  const double s = segundos(retryAfter, reloj_.ahora()).value_or(kPausaSinCabecera);
  const std::int64_t k = contadores_.consecutivos;
  ++contadores_.consecutivos;
  ++contadores_.total429;
  double pausa = std::min(s * std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(k, kExponenteMaximo))),
                          kPausaMaxima);
  pausa = std::min(pausa * (1 + estirar_()), kPausaMaxima);
  const Marca fin = reloj_.marca() + std::chrono::duration_cast<Marca::duration>(aDuracion(pausa));
  if (fin > pausaHasta_) pausaHasta_ = fin;
  contadores_.esperaAcumulada += pausa;
  return pausa;
}

std::pair<double, Compuerta429::Contadores> Compuerta429::registrar429YSalir(
    const std::optional<std::string>& retryAfter) {
  std::lock_guard l(cerrojo_);
  const double pausa = registrar429Bloqueado(retryAfter);
  salirBloqueado();
  return {pausa, contadores_};
}

void Compuerta429::reiniciarYSalir() {
  std::lock_guard l(cerrojo_);
  contadores_.consecutivos = 0;
  salirBloqueado();
}

std::optional<double> Compuerta429::segundos(const std::optional<std::string>& texto,
                                             Instante ahora) {
  if (!texto) return std::nullopt;
  const std::string_view t = recortar(*texto);
  if (t.empty()) return std::nullopt;
  if (const auto numero = numeroDecimal(t)) return std::max(*numero, 0.0);
  const time_t fecha = curl_getdate(std::string(t).c_str(), nullptr);
  if (fecha == -1) return std::nullopt;
  const auto momento = std::chrono::system_clock::from_time_t(fecha);
  const double restante = std::chrono::duration<double>(momento - ahora).count();
  return std::max(restante, 0.0);
}

Compuerta429::Marca Compuerta429::pausaHasta() const {
  std::lock_guard l(cerrojo_);
  return pausaHasta_;
}

Compuerta429::Contadores Compuerta429::contadores() const {
  std::lock_guard l(cerrojo_);
  return contadores_;
}

int Compuerta429::enVuelo() const {
  std::lock_guard l(cerrojo_);
  return enVuelo_;
}

std::size_t Compuerta429::enCola() const {
  std::lock_guard l(cerrojo_);
  return cola_.size();
}

std::string lineaRegistro429(const plataforma::SolicitudHttp& solicitud,
                             const std::optional<std::string>& retryAfter, double pausa,
                             const Compuerta429::Contadores& contadores, int intento) {
  const auto url = plataforma::Url::analizar(solicitud.url);
  const std::string ruta = url ? url->ruta() : std::string();
  const std::string metodo = solicitud.metodo.empty() ? "GET" : solicitud.metodo;
  return "429 en " + metodo + " " + ruta + ": Retry-After=" + retryAfter.value_or("(sin cabecera)") +
         " → pausa de " + std::to_string(static_cast<long>(std::ceil(pausa))) +
         " s para toda la extensión (429 consecutivo #" + std::to_string(contadores.consecutivos) +
         ", intento " + std::to_string(intento) + "/" + std::to_string(Compuerta429::kIntentos) +
         "; acumulado " + std::to_string(contadores.total429) + " × 429, " +
         std::to_string(static_cast<long>(contadores.esperaAcumulada)) + " s de espera)";
}

void registrar429EnLog(const std::string& linea) { RegistroDrive::ritmo().error(linea); }

}  // namespace quorvia
