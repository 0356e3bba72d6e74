// What the drive keeps when things go wrong around it: bytes a successful
// fsync returned on survive the host killed at any point of the write path;
// unsent bytes survive a cleaner emptying the cache folder (also those an
// earlier version kept there); a domain removed from the registry leaves
// its unsent bytes in the recovery folder. Every check: the bytes are on
// the service or in the recovery folder.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "anfitrion/Replica.h"
#include "fijo_montaje.h"
#include "semillas.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::escribir;
using pruebas::hastaQue;
using pruebas::Id;
using pruebas::kDominio;
using pruebas::leer;

class Durabilidad : public pruebas::FijoMontaje {
 protected:
  Durabilidad() { pruebas::sembrar(doble->firma()); }

  // Some live document, or some file of the recovery folder, holds these bytes.
  bool guardado(const std::string& datos) const {
    const bool enServicio = doble->firma().leer([&](const pruebas::DatosFirma& d) {
      for (const auto& [id, doc] : d.documentos) {
        if (!doc.eliminado && doc.contenido == datos) return true;
      }
      return false;
    });
    if (enServicio) return true;
    for (const auto& [nombre, contenido] : recuperados()) {
      if (contenido == datos) return true;
    }
    return false;
  }

  fs::path replica() const {
    return entorno.raiz() / "datos" / "quorvia" / "anfitrion" / (kDominio.identifier + ".sqlite");
  }
  // Where versions before this one kept the staging copies.
  fs::path preparadosAntiguos() const {
    return entorno.raiz() / "cache" / "quorvia" / "preparados" / kDominio.identifier;
  }
};

// Unsent bytes (the service not asked yet: a long quiet period) are the
// user's only copy: emptying the cache folder, as users and cleaning tools
// do, must not lose them, and neither must it lose those that an earlier
// version of the host kept there, once this one has started over them.
TEST_F(Durabilidad, VaciarLaCacheNoPierdeLoQueNoSeEnvio) {
  const std::vector<std::string> casos = {"escrito por esta versión",
                                          "dejado por una versión anterior"};
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i]);
    const std::string nombre = "sin enviar " + std::to_string(i) + ".txt";
    const std::string datos = "LO UNICO QUE HAY " + std::to_string(i);
    arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
    ASSERT_EQ(escribir(documentos() / nombre, datos), 0);
    ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
    if (i == 1) {
      // The layout an earlier version left: its staging files in the cache
      // folder, and its changes naming them there.
      fs::create_directories(preparadosAntiguos());
      std::map<std::string, std::string> mudados;
      for (const auto& e : fs::directory_iterator(carpetaPreparados())) {
        const fs::path antes = preparadosAntiguos() / e.path().filename();
        fs::rename(e.path(), antes);
        mudados.emplace(e.path().string(), antes.string());
      }
      ASSERT_EQ(mudados.size(), 1u) << ::testing::PrintToString(mudados);
      anfitrion::Replica::abrir(replica())->renombrarPreparados(mudados);
      arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
      EXPECT_TRUE(hastaQue([&] { return leer(documentos() / nombre) == datos; }));
      ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
      EXPECT_FALSE(fs::exists(preparadosAntiguos()));
    }
    fs::remove_all(entorno.raiz() / "cache");

    arrancar(argumentosEscritura());
    EXPECT_EQ(leer(documentos() / nombre), datos);
    EXPECT_TRUE(hastaQue([&] {
      return documentosLlamados(nombre).size() == 1 &&
             documentosLlamados(nombre)[0].contenido == datos;
    })) << anfitrion->salida();
    // The host heard so too: its staging copy is gone.
    EXPECT_TRUE(hastaQue([&] { return pruebas::entradas(carpetaPreparados()).empty(); }));
    ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  }
  EXPECT_THAT(recuperados(), ::testing::IsEmpty());
}

// The domain is removed from the registry while a new file and an edit wait
// to be sent: once it is unmounted they can never reach the service, so the
// user's bytes go to the recovery folder (said in the journal) and nothing
// stays behind in the staging folder.
TEST_F(Durabilidad, UnDominioRetiradoDejaLoNoEnviadoEnLaCarpetaDeRecuperacion) {
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
  ASSERT_EQ(escribir(documentos() / "alegato nuevo.txt", "ALEGATO SIN ENVIAR"), 0);
  ASSERT_EQ(escribir(misDocumentos() / "nota.txt", "NOTA EDITADA SIN ENVIAR"), 0);

  plataforma::GestorArchivos::remove(kDominio);
  ASSERT_TRUE(hastaQue([&] { return !pruebas::esMontaje(carpeta); })) << anfitrion->salida();
  EXPECT_TRUE(hastaQue([&] { return recuperados().size() == 2; })) << anfitrion->salida();

  std::map<std::string, std::string> porNombre;
  for (const auto& [archivo, datos] : recuperados()) {
    porNombre[archivo.substr(archivo.find(' ', archivo.find(' ') + 1) + 1)] = datos;
  }
  EXPECT_EQ(porNombre["alegato nuevo.txt"], "ALEGATO SIN ENVIAR");
  EXPECT_EQ(porNombre["nota.txt"], "NOTA EDITADA SIN ENVIAR");
  EXPECT_THAT(pruebas::entradas(carpetaPreparados()), ::testing::IsEmpty());
  for (const auto& [archivo, datos] : recuperados()) {
    const std::string linea =
        "Guardado en la carpeta de recuperación: " + (carpetaRecuperacion() / archivo).string();
    EXPECT_TRUE(hastaQue([&] { return anfitrion->salida().find(linea) != std::string::npos; }))
        << anfitrion->salida();
  }
}

// The host is killed (SIGKILL) a random while after fsync returned on a file
// in the drive, each round with files at other points of the write path:
// still open, in the quiet period, waiting on the storage or on the
// confirmation, rewritten while their upload is held, or done; now and then
// the cache folder goes too, as a restart of a machine that keeps it on a
// tmpfs would have it. After the restart, every byte an fsync returned on
// is on the service or in the recovery folder.
class Caidas : public Durabilidad, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  Caidas() : azar_(GetParam()) {
    for (int k = 0; k < 3; ++k) {
      editables_.push_back("expediente " + std::to_string(k) + ".txt");
      doble->firma().agregarDocumentoPersonal(editables_.back(), "ORIGINAL " + std::to_string(k));
    }
  }

  std::uint64_t azar(std::uint64_t n) { return azar_() % n; }
  // Unique per seed, round and file; now and then past the 8 KiB the
  // announcement carries at its head.
  std::string contenido(const std::string& que, int ronda, int i) {
    std::string c = que + " " + std::to_string(GetParam()) + "." + std::to_string(ronda) + "." +
                    std::to_string(i) + "\n";
    if (azar(3) == 0) c += std::string(9000 + azar(200000), static_cast<char>('a' + azar(26)));
    return c;
  }
  void pausa(int hastaMs) { std::this_thread::sleep_for(std::chrono::milliseconds(azar(hastaMs))); }

  std::mt19937_64 azar_;
  std::vector<std::string> editables_;
};

// Opens (with `banderas`), writes all of `datos` and fsyncs; the descriptor,
// or -1 when a call failed.
int escribirYSincronizar(const fs::path& ruta, const std::string& datos, int banderas) {
  const int fd = ::open(ruta.c_str(), banderas | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::size_t hecho = 0; hecho < datos.size();) {
    const ssize_t n = ::write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    hecho += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_P(Caidas, LoQueDevolvioUnFsyncSobreviveAlAnfitrionMuerto) {
  constexpr int kRondas = 3;
  arrancar(argumentosEscritura());
  for (int ronda = 0; ronda < kRondas; ++ronda) {
    SCOPED_TRACE("ronda " + std::to_string(ronda));
    // Now and then the uploads hang on the storage or on their confirmation.
    const auto retenido = azar(3);
    const std::string metodo = retenido == 1 ? "PUT" : "POST";
    const std::string patron = retenido == 1 ? "/almacen/*" : "/api/drive/sync/subir/*/confirmar";
    const int previas = solicitudesA(metodo, patron);
    if (retenido != 0) doble->retenerPatron(metodo, patron);

    std::vector<std::string> debidos;
    std::vector<int> abiertos;
    const int archivos = 1 + static_cast<int>(azar(3));
    for (int i = 0; i < archivos; ++i) {
      std::string historia;
      fs::path ruta;
      int banderas = O_WRONLY | O_CREAT | O_TRUNC;
      const auto como = azar(retenido != 0 ? 4 : 3);
      if (como == 0) {
        historia = "NUEVO";
        ruta = documentos() / ("caida " + std::to_string(ronda) + "." + std::to_string(i) + ".bin");
      } else if (como == 1) {
        historia = "EDITADO";
        ruta = misDocumentos() / editables_[static_cast<std::size_t>(i)];
      } else if (como == 2) {
        historia = "AÑADIDO";
        ruta = misDocumentos() / ("notas " + std::to_string(ronda) + "." + std::to_string(i));
        ASSERT_EQ(escribir(ruta, "PRIMERA PARTE\n"), 0);
        banderas = O_WRONLY | O_APPEND;
      } else {
        // Written, closed and on its way (held), then written again.
        historia = "REESCRITO";
        ruta = documentos() / ("reescrito " + std::to_string(ronda) + "." + std::to_string(i));
        ASSERT_EQ(escribir(ruta, contenido("PRIMERO", ronda, i)), 0);
        hastaQue([&] { return solicitudesA(metodo, patron) > previas; }, 5s);
      }
      const std::string datos = contenido(historia, ronda, i);
      const int fd = escribirYSincronizar(ruta, datos, banderas);
      ASSERT_GE(fd, 0) << ruta << ": " << std::strerror(errno) << "\n" << anfitrion->salida();
      debidos.push_back(historia == "AÑADIDO" ? "PRIMERA PARTE\n" + datos : datos);
      if (azar(2) == 0) {
        abiertos.push_back(fd);  // still open when the host dies
      } else {
        ::close(fd);
      }
      pausa(400);
    }
    pausa(azar(3) == 0 ? 1 : 600);
    matarAnfitrion();
    for (const int fd : abiertos) ::close(fd);
    // Now and then the machine went down with it, and its cache folder was
    // a tmpfs: nothing of it is left.
    if (azar(2) == 0) fs::remove_all(entorno.raiz() / "cache");
    doble->liberar();
    ASSERT_TRUE(doble->esperarEnVuelo(0));

    arrancar(argumentosEscritura());
    for (const auto& datos : debidos) {
      EXPECT_TRUE(hastaQue([&] { return guardado(datos); }, 30s))
          << "perdido: " << datos.substr(0, 40) << "\n"
          << anfitrion->salida();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Semillas, Caidas, ::testing::ValuesIn(pruebas::semillas()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "semilla_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace quorvia
