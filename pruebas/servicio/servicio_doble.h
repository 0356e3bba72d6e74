// The service double: a real HTTPS server on 127.0.0.1 with an ephemeral port
// and a certificate issued by a test CA made at start-up. It checks HTTP Basic,
// records every request, and answers from programmed routes and faults, then
// from handlers the tests add, then from the service's own endpoints over an
// in-memory firm (firma.h). Tests start it in-process; it also runs as its own
// program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::pruebas {

class Firma;

using Pares = std::vector<std::pair<std::string, std::string>>;

struct SolicitudGrabada {
  std::string metodo;
  std::string anfitrion;  // the Host header without the port
  std::string ruta;       // decoded path, without the query
  std::string rutaCodificada;  // the path as it came, escapes kept
  Pares consulta;         // decoded query items, in the order received ('+' is a space)
  Pares cabeceras;        // in the order received
  std::string cuerpo;
  int puertoCliente = 0;  // the client's TCP port: requests on one connection share it
  std::optional<std::string> cabecera(std::string_view nombre) const;  // case-insensitive
};

struct Respuesta {
  int estado = 200;
  Pares cabeceras;
  std::string cuerpo;
  std::string tipo = "application/json";  // sent with a non-empty body, unless `cabeceras` has one
};

// A programmed answer for one route: its response, an optional delay before
// answering, or a dropped connection (no HTTP answer at all). libcurl sends a
// request again, once, on a fresh connection when a reused connection closes
// before any byte of the answer: to make such a client see the failure, drop
// the connection twice (`veces` = 2).
struct Falla {
  Respuesta respuesta;
  std::chrono::milliseconds demora{0};
  bool cortarConexion = false;
  int veces = -1;  // how many requests it applies to; -1 = every one
  // After the delay, the request is answered as if it had no program (by the
  // tests' handlers and the firm): a slow service rather than a wrong one.
  bool seguir = false;
};

class ServicioDoble {
 public:
  struct Opciones {
    std::string correo = "ana@acme.test";
    std::string clave = "secreto";
    // Sub-domains of localhost the certificate names (acme -> acme.localhost).
    std::vector<std::string> subdominios = {"acme"};
    std::uint16_t puerto = 0;  // 0 = ephemeral
  };

  explicit ServicioDoble(Opciones opciones);
  ServicioDoble();
  ~ServicioDoble();
  ServicioDoble(const ServicioDoble&) = delete;
  ServicioDoble& operator=(const ServicioDoble&) = delete;

  std::uint16_t puerto() const;
  // "localhost:PORT": what the "dominioBase" key takes.
  std::string dominioBase() const;
  // "https://acme.localhost:PORT"
  std::string urlBase(std::string_view subdominio = "acme") const;
  // PEM file of the test CA (what QUORVIA_CA_ADICIONAL names).
  const std::filesystem::path& archivoCA() const;

  // Queues a program for METHOD + exact path. The first program of the queue
  // answers; one with `veces` > 0 leaves the queue once it has answered that
  // many requests, one with -1 stays. A route without programs answers 404.
  // `responder` queues a program that stays.
  void programar(std::string metodo, std::string ruta, Falla falla);
  void responder(std::string metodo, std::string ruta, Respuesta respuesta);
  // The same for every path that `patron` matches, where "*" stands for one
  // non-empty path segment ("/almacen/*", "/api/drive/sync/subir/*/confirmar"):
  // for routes whose ids the service hands out while a test runs. A path's own
  // programs answer before any pattern's; patterns are tried in text order.
  void programarPatron(std::string metodo, std::string patron, Falla falla);
  // Forgets every program, of paths and of patterns.
  void olvidarProgramas();

  // Built-in answers: asked in the order they were added, after the programmed
  // routes and before the firm's endpoints; the first that gives an answer wins.
  // Called without any lock held, from the server's threads, concurrently.
  using Manejador = std::function<std::optional<Respuesta>(const SolicitudGrabada&)>;
  void agregarManejador(Manejador manejador);

  // The firm behind the service's endpoints ("api/drive/..."; the storage under
  // "/almacen/", which needs no "Authorization"). Seed it, read it, tune it.
  Firma& firma();
  const Firma& firma() const;

  // Requests to METHOD + a path that starts with `prefijo` are answered without
  // an "Authorization" header (storage URLs carry none); all others need it.
  void eximirDeAutorizacion(std::string metodo, std::string prefijo);

  // Holds every request to METHOD + path until `liberar` is called (counted in flight).
  // Requests are recorded on arrival; one that fails the Basic check answers 401
  // at once and is not held; a held one answers from the route's program once
  // released.
  // Answers to METHOD + path (whoever makes them) send their headers, with the
  // body's full length, and the first `bytes` of the body, then hold the rest
  // until the next `liberar`: a transfer caught half-way for as long as a
  // test needs.
  void pausarCuerpo(std::string metodo, std::string ruta, std::size_t bytes);
  // Later answers go whole again; the ones already paused wait for `liberar`.
  void olvidarPausas();
  void retener(std::string metodo, std::string ruta);
  // Holds every request to METHOD + a path that `patron` matches (as in `programarPatron`).
  void retenerPatron(std::string metodo, std::string patron);
  // `liberar` releases every held route and ends the holding, and lets the
  // answers paused half-way send the rest (the pauses stay for later answers).
  void liberar();
  // Ends the answers paused half-way without the rest: their connections
  // close, as when the service fails in the middle of a transfer (the pauses
  // stay for later answers).
  void cortar();

  std::vector<SolicitudGrabada> solicitudes() const;
  void olvidarSolicitudes();
  int enVuelo() const;
  int maximoEnVuelo() const;
  // Blocks until exactly `n` requests are in flight (0: until every one has
  // been answered); false after the time limit. A request is in flight from
  // the moment it is recorded until its handler has decided the answer.
  bool esperarEnVuelo(int n, std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
  // Blocks until `n` requests have been recorded; false after the time limit.
  bool esperarSolicitudes(std::size_t n,
                          std::chrono::milliseconds limite = std::chrono::seconds(10)) const;

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
};

}  // namespace quorvia::pruebas
