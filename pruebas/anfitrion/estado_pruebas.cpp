// The status a running host writes down and `quorvia-anfitrion estado`
// prints: words for a person, JSON for the desktop host, and a file whose
// host died counting as no host.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "anfitrion/ArchivoEstado.h"
#include "anfitrion/ComandoEstado.h"
#include "anfitrion/EstadoJson.h"
#include "anfitrion/EstadoTexto.h"
#include "apoyo/entorno_temporal.h"
#include "plataforma/archivos.h"

namespace quorvia::anfitrion {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// 2026-12-16 10:30:00 UTC.
constexpr std::int64_t kAhora = 1797417000;

// The fixture sets TZ to UTC and calls tzset so that clock times in the text, such as "a las
// 10:32", do not depend on the machine's zone. Every test passes kAhora as the present instead of
// reading the clock.
class EstadoPruebas : public ::testing::Test {
 protected:
  EstadoPruebas() {
    entorno.poner("TZ", "UTC");
    ::tzset();
  }
  ~EstadoPruebas() override { ::tzset(); }

  // A domain with nothing in flight whose last pass was 125 s before kAhora. The text shows that
  // as "hace 2 min", and the JSON test reads ultimaPasadaBien back as true without ever setting
  // it.
  static EstadoDominio dominio() {
    EstadoDominio e;
    e.identificador = "quorvia";
    e.nombre = "Quorvia Drive";
    e.carpeta = "/home/ana/Quorvia Drive";
    e.ultimaPasada = kAhora - 125;
    return e;
  }

  // Only the state and the path are set; hechos, total, error and the other fields keep their
  // defaults, which each case overrides as it needs.
  static TransferenciaEstado transferencia(std::string estado, std::string ruta) {
    TransferenciaEstado t;
    t.estado = std::move(estado);
    t.ruta = std::move(ruta);
    return t;
  }

  pruebas::EntornoTemporal entorno;
};

// Each case changes a fresh copy of dominio(). Its expected output is the whole text: the heading,
// then each listed line indented by two spaces, each ending in a newline.
TEST_F(EstadoPruebas, DiceCadaCosaEnPalabras) {
  const std::string kDocs = "2. Procesos judiciales/120 Pérez/1. Documentos/";
  struct Caso {
    std::string nombre;
    std::function<void(EstadoDominio&)> preparar;
    std::vector<std::string> lineas;  // after the heading
  };
  const std::vector<Caso> casos = {
      {"nada", [](EstadoDominio&) {},
       {"Nada pendiente", "Última pasada de cambios: hace 2 min"}},
      {"subiendo",
       [&](EstadoDominio& e) {
         auto t = transferencia("enviando", kDocs + "informe.docx");
         // 12 500 000 of 40 000 000 bytes shows as "12,5 MB de 40 MB": decimal units, a comma as
         // the decimal mark, and no ",0" on a whole number.
         t.hechos = 12'500'000;
         t.total = 40'000'000;
         e.subidas.push_back(t);
       },
       {"Subiendo " + kDocs + "informe.docx: 12,5 MB de 40 MB",
        "Última pasada de cambios: hace 2 min"}},
      {"esperando y reintento",
       [&](EstadoDominio& e) {
         e.subidas.push_back(transferencia("esperando", kDocs + "nota.txt"));
         auto t = transferencia("reintento", kDocs + "acta.pdf");
         t.error = "No se pudo conectar con el servidor";
         // kAhora + 120 s is 10:32 in UTC, the time the retry line names before the error text.
         t.proximoIntento = kAhora + 120;
         e.subidas.push_back(t);
       },
       {"Esperando para subir " + kDocs + "nota.txt",
        "Se reintentará subir " + kDocs +
            "acta.pdf a las 10:32: No se pudo conectar con el servidor",
        "Última pasada de cambios: hace 2 min"}},
      {"rechazado",
       [&](EstadoDominio& e) {
         auto t = transferencia("rechazado", kDocs + "virus.exe");
         t.error = "El servicio no admite este archivo";
         t.recuperado = "/home/ana/.local/share/quorvia/anfitrion/Recuperados/quorvia/"
                        "2026-12-16 10-29-00 virus.exe";
         e.subidas.push_back(t);
       },
       {"Rechazado " + kDocs + "virus.exe: El servicio no admite este archivo; guardado en "
        "/home/ana/.local/share/quorvia/anfitrion/Recuperados/quorvia/2026-12-16 10-29-00 virus.exe",
        "Última pasada de cambios: hace 2 min"}},
      {"trayendo, tamaño aún sin saber",
       [&](EstadoDominio& e) {
         // The first download knows its total and shows "hechos de total". The second leaves total
         // unset, so its line shows only the bytes received so far: "512 bytes".
         auto t = transferencia("trayendo", kDocs + "foto.jpg");
         t.hechos = 1'200'000;
         t.total = 3'000'000;
         e.descargas.push_back(t);
         auto u = transferencia("trayendo", kDocs + "video.mp4");
         u.hechos = 512;
         e.descargas.push_back(u);
       },
       {"Trayendo " + kDocs + "foto.jpg: 1,2 MB de 3 MB", "Trayendo " + kDocs + "video.mp4: 512 bytes",
        "Última pasada de cambios: hace 2 min"}},
      {"pasada sin servicio y último error",
       [](EstadoDominio& e) {
         // A pass 20 s ago shows as "hace un momento". Setting ultimaPasadaBien to false adds
         // "(sin respuesta del servicio)", and an error 3 * 3600 s old shows as "hace 3 h".
         e.ultimaPasada = kAhora - 20;
         e.ultimaPasadaBien = false;
         e.ultimoError = "No se pudieron pedir los cambios: sin conexión";
         e.ultimoErrorEn = kAhora - 3 * 3600;
       },
       {"Nada pendiente", "Última pasada de cambios: hace un momento (sin respuesta del servicio)",
        "Último error: No se pudieron pedir los cambios: sin conexión (hace 3 h)"}},
      {"ninguna pasada todavía", [](EstadoDominio& e) { e.ultimaPasada.reset(); },
       {"Nada pendiente", "Última pasada de cambios: ninguna todavía"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EstadoDominio e = dominio();
    c.preparar(e);
    // The heading is "nombre (identificador) en carpeta", and every case shares it.
    std::string esperado = "Quorvia Drive (quorvia) en /home/ana/Quorvia Drive\n";
    for (const auto& l : c.lineas) esperado += "  " + l + "\n";
    EXPECT_EQ(estadoEnPalabras(e, kAhora), esperado);
  }
}

// Names come from the service and from other users: what a terminal would
// act on (escape sequences, a bell, a line break, C1 controls) or cannot
// show (bytes that are not UTF-8) is printed as an escape, never as it is.
TEST_F(EstadoPruebas, LosCaracteresDeControlSeMuestranEscapados) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"informe\x1b[31m.txt", "informe\\x1b[31m.txt"},
      {"acta\nfalsa.txt", "acta\\x0afalsa.txt"},
      {"campana\x07", "campana\\x07"},
      {"vuelta\rmentira", "vuelta\\x0dmentira"},
      {"borrar\x7f", "borrar\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"latin1 \xf1" "and\xfa", "latin1 \\xf1and\\xfa"},
      {"a\\x1b", "a\\\\x1b"},
      {"Pérez ñandú – 日本.txt", "Pérez ñandú – 日本.txt"},
  };
  for (const auto& [nombre, visto] : casos) {
    SCOPED_TRACE(visto);
    EstadoDominio e = dominio();
    // The name goes into a waiting upload, whose line is just the fixed words and the path, so the
    // match can pin down the exact escaped text.
    e.subidas.push_back(transferencia("esperando", "1. Mis documentos/" + nombre));
    EXPECT_THAT(estadoEnPalabras(e, kAhora),
                HasSubstr("\n  Esperando para subir 1. Mis documentos/" + visto + "\n"));
  }

  // Every text that came from outside, at once: nothing but the line ends is a control.
  EstadoDominio e = dominio();
  // Here every field that comes from outside carries a control: the domain's name and folder,
  // rejected and retried paths, errors, the recovery path, a download's path and the last error.
  e.nombre = "Drive\x1b]0;titulo\x07";
  e.carpeta = "/home/ana/\x1b[2J";
  auto t = transferencia("rechazado", "x\x1b[1m.exe");
  t.error = "el servicio dijo \x1b[31mno";
  t.recuperado = "/rec/\x1b[0m";
  e.subidas.push_back(t);
  auto r = transferencia("reintento", "y\x9b.txt");
  r.error = "\x1b" "c";
  e.subidas.push_back(r);
  e.descargas.push_back(transferencia("trayendo", "z\x1b.txt"));
  e.ultimoError = "fallo\x1b[K";
  e.ultimoErrorEn = kAhora;
  const std::string texto = estadoEnPalabras(e, kAhora);
  // Bytes of 0x80 and above are allowed because valid UTF-8 passes through. Only bytes below 0x20
  // other than the newline, and 0x7f, would fail.
  for (const char c : texto) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << static_cast<int>(u) << " en " << texto;
  }
}

TEST_F(EstadoPruebas, TamanosLegibles) {
  // Boundary cases. 1050 is 1,05 kB and rounds to "1,1 kB". 999 949 stays "999,9 kB", but 999 950
  // would round to 1000,0 kB, so it moves up to "1 MB". 1 073 741 824 is 1,07 GB in decimal units,
  // giving "1,1 GB". One byte is singular, and a negative count shows as "0 bytes".
  const std::vector<std::pair<std::int64_t, std::string>> casos = {
      {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},
      {1000, "1 kB"},          {1050, "1,1 kB"},        {999'949, "999,9 kB"},
      {999'950, "1 MB"},       {12'500'000, "12,5 MB"}, {40'000'000, "40 MB"},
      {1'073'741'824, "1,1 GB"}, {-5, "0 bytes"},
  };
  for (const auto& [bytes, texto] : casos) EXPECT_EQ(tamanoLegible(bytes), texto) << bytes;
}

TEST_F(EstadoPruebas, ElJsonLlevaLosMismosDatos) {
  EstadoDominio e = dominio();
  auto t = transferencia("reintento", "1. Mis documentos/ñandú.txt");
  t.hechos = 5;
  t.total = 10;
  t.error = "sin conexión";
  t.proximoIntento = kAhora + 60;
  e.subidas.push_back(t);
  auto d = transferencia("trayendo", "1. Mis documentos/foto.jpg");
  d.hechos = 7;
  e.descargas.push_back(d);
  e.ultimoError = "algo";
  e.ultimoErrorEn = kAhora - 1;

  // Optional fields that are unset still appear in the object, as null, as recuperado does here.
  const auto o = estadoAJson(e);
  EXPECT_EQ(o.at("identificador"), "quorvia");
  EXPECT_EQ(o.at("ultimaPasada"), kAhora - 125);
  EXPECT_EQ(o.at("ultimaPasadaBien"), true);
  const auto& subida = o.at("subidas").as_array().at(0).as_object();
  EXPECT_EQ(subida.at("ruta"), "1. Mis documentos/ñandú.txt");
  EXPECT_EQ(subida.at("estado"), "reintento");
  EXPECT_EQ(subida.at("proximoIntento"), kAhora + 60);
  EXPECT_TRUE(subida.at("recuperado").is_null());

  // Read back through its text, every field survives.
  const auto leido = estadoDesdeJson(json::parse(json::serialize(o)));
  ASSERT_TRUE(leido);
  EXPECT_EQ(leido->carpeta, e.carpeta);
  EXPECT_EQ(leido->ultimaPasada, e.ultimaPasada);
  EXPECT_EQ(leido->ultimoError, "algo");
  EXPECT_EQ(leido->ultimoErrorEn, e.ultimoErrorEn);
  ASSERT_EQ(leido->subidas.size(), 1u);
  EXPECT_EQ(leido->subidas[0].ruta, t.ruta);
  EXPECT_EQ(leido->subidas[0].hechos, 5);
  EXPECT_EQ(leido->subidas[0].total, 10);
  EXPECT_EQ(leido->subidas[0].error, "sin conexión");
  EXPECT_EQ(leido->subidas[0].proximoIntento, t.proximoIntento);
  EXPECT_FALSE(leido->subidas[0].recuperado);
  ASSERT_EQ(leido->descargas.size(), 1u);
  EXPECT_EQ(leido->descargas[0].estado, "trayendo");
  EXPECT_EQ(leido->descargas[0].hechos, 7);
  // A value that is not an object, or an object without identificador, gives no state at all
  // rather than a partial one.
  EXPECT_FALSE(estadoDesdeJson(json::parse("[1]")));
  EXPECT_FALSE(estadoDesdeJson(json::parse(R"({"nombre":"sin identificador"})")));
}

TEST_F(EstadoPruebas, SinAnfitrionLoDiceYSaleConTres) {
  std::ostringstream texto, comoJson;
  // With no published state, both forms return exit status 3. The JSON form carries only enMarcha:
  // false.
  EXPECT_EQ(mostrarEstado(std::nullopt, false, kAhora, texto), 3);
  EXPECT_EQ(texto.str(), "El anfitrión de Quorvia Drive no está en marcha.\n");
  EXPECT_EQ(mostrarEstado(std::nullopt, true, kAhora, comoJson), 3);
  EXPECT_EQ(json::parse(comoJson.str()), json::parse(R"({"enMarcha":false})"));

  std::ostringstream enMarcha;
  // A published state (pid 42 and one domain) returns 0, and its JSON adds enMarcha, pid and the
  // domains.
  EXPECT_EQ(mostrarEstado(EstadoPublicado{42, {dominio()}}, true, kAhora, enMarcha), 0);
  const auto o = json::parse(enMarcha.str()).as_object();
  EXPECT_EQ(o.at("enMarcha"), true);
  EXPECT_EQ(o.at("pid"), 42);
  EXPECT_EQ(o.at("dominios").as_array().at(0).at("nombre"), "Quorvia Drive");
}

// The file of a host that died (its pid no longer runs) is no host at all;
// the live one's file is read back whole.
TEST_F(EstadoPruebas, UnArchivoDeUnAnfitrionMuertoNoCuenta) {
  // The child exits at once and waitpid reaps it, so its pid serves as that of a host that no
  // longer runs.
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) ::_exit(0);
  int estado = 0;
  ASSERT_EQ(::waitpid(hijo, &estado, 0), hijo);

  const fs::path archivo = entorno.raiz() / "estado.json";
  // The file is well formed, but the pid it names is not running, so it reads as no host and the
  // command returns 3.
  plataforma::escribirAtomico(archivo, documentoEstado(hijo, {dominio()}));
  EXPECT_FALSE(leerEstadoPublicado(archivo));
  std::ostringstream salida;
  EXPECT_EQ(mostrarEstado(leerEstadoPublicado(archivo), false, kAhora, salida), 3);

  // The same document under this process's own pid is read back with its pid and its domain.
  plataforma::escribirAtomico(archivo, documentoEstado(::getpid(), {dominio()}));
  const auto vivo = leerEstadoPublicado(archivo);
  ASSERT_TRUE(vivo);
  EXPECT_EQ(vivo->pid, ::getpid());
  ASSERT_EQ(vivo->dominios.size(), 1u);
  EXPECT_EQ(vivo->dominios[0].identificador, "quorvia");

  // Each malformed content gives no state: empty text, a truncated object, an array, an object
  // without pid, and a pid written as a string. A missing file, checked after the loop, does the
  // same.
  for (const std::string roto : {"", "{", "[]", R"({"dominios":[]})", R"({"pid":"1"})"}) {
    plataforma::escribirAtomico(archivo, roto);
    EXPECT_FALSE(leerEstadoPublicado(archivo)) << roto;
  }
  fs::remove(archivo);
  EXPECT_FALSE(leerEstadoPublicado(archivo));
}

// The writer: a private directory and file, a new text only when the states
// changed, and no file once it stops.
TEST_F(EstadoPruebas, ElPublicadorEscribeCuandoCambiaYBorraAlTerminar) {
  // The path sits under entorno.raiz() / "ejecucion" / "quorvia-anfitrion".
  const auto ruta = rutaArchivoEstado();
  ASSERT_TRUE(ruta);
  EXPECT_EQ(*ruta, entorno.raiz() / "ejecucion" / "quorvia-anfitrion" / "estado.json");
  std::mutex cerrojo;
  std::vector<EstadoDominio> estados = {dominio()};
  std::atomic<int> lecturas{0};
  // Polls every 5 ms for up to 10 s, then returns one last check so that a late success still
  // counts.
  auto hastaQue = [](auto condicion) {
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (!condicion() && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(5ms);
    return condicion();
  };
  {
    // The publisher calls the callback every 10 ms. The mutex keeps those reads apart from the
    // test thread's change to estados, and lecturas counts each call.
    PublicadorEstado publicador(*ruta, [&] {
      ++lecturas;
      std::lock_guard l(cerrojo);
      return estados;
    }, 10ms);
    ASSERT_TRUE(hastaQue([&] { return leerEstadoPublicado(*ruta).has_value(); }));
    struct stat st {};
    ASSERT_EQ(::stat(ruta->parent_path().c_str(), &st), 0);
    // The directory must be 0700 and the file 0600: only the user may read the status.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(ruta->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writes replace the file by rename, so a new text gives a new inode, and an unchanged inode
    // shows that nothing was written.
    const auto inodo = st.st_ino;

    // Unchanged states leave the file alone (a rename would give a new inode).
    const int vistas = lecturas.load();
    // Three more reads make sure the publisher saw the unchanged states several times before the
    // inode is checked.
    ASSERT_TRUE(hastaQue([&] { return lecturas.load() >= vistas + 3; }));
    ASSERT_EQ(::stat(ruta->c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodo);

    {
      std::lock_guard l(cerrojo);
      // The change is made under the lock, so the next read of the callback returns the new error.
      estados[0].ultimoError = "nuevo";
    }
    EXPECT_TRUE(hastaQue([&] {
      const auto e = leerEstadoPublicado(*ruta);
      return e && e->dominios.size() == 1 && e->dominios[0].ultimoError == "nuevo";
    }));
  }
  // The publisher went out of scope with the block above, and stopping it removes the status file.
  EXPECT_FALSE(fs::exists(*ruta));
}

}  // namespace
}  // namespace quorvia::anfitrion
