/*
 * Tests the fingerprint of an expedient list, the guard that holds back mass removals, the
 * reconciler that plans additions and removals, and the shared reconciliation report.
 * HuellaExpedientes::de must ignore list order and the letter case of the system, yet keep names
 * byte for byte. GuardaBajasMasivas keeps, per system, the signature of a pending removal set and
 * when it was first seen. ReconciliadorExpedientesMac::planear consults the guard, deferring a
 * large removal until the same set has been seen for 120 s. The report gathers counts from any
 * thread and hands them out once through tomar.
 */
#include "Compartido/ExpedientesHuella.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "firma.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using Marca = GuardaBajasMasivas::Marca;

// A base instant far enough from the clock's zero that t0 - 1000s is still a valid time.
const Marca t0 = Marca{} + 1000000s;

// Builds one entry per radicado from desde to hasta inclusive, named E<number> in system orvel;
// desde > hasta yields an empty list, which expedientes(1, 0) relies on.
std::vector<ExpedienteSync> expedientes(Entero desde, Entero hasta) {
  std::vector<ExpedienteSync> lista;
  for (Entero r = desde; r <= hasta; ++r) lista.push_back({r, "E" + std::to_string(r), "orvel"});
  return lista;
}

// Maps each radicado to its name, the form planear takes for what was already emitted; a repeated
// radicado keeps its last name.
std::map<Entero, std::string> emitidosDe(const std::vector<ExpedienteSync>& lista) {
  std::map<Entero, std::string> mapa;
  for (const auto& e : lista) mapa[e.radicado] = e.nombre;
  return mapa;
}

std::vector<Entero> radicados(const std::vector<ExpedienteSync>& lista) {
  std::vector<Entero> r;
  for (const auto& e : lista) r.push_back(e.radicado);
  return r;
}

TEST(HuellaExpedientes, Algoritmo1) {
  const std::vector<ExpedienteSync> base = {{200002, "ACME  S.A.", "reclamacion"},
                                            {100001, "Gómez contra Pérez", std::nullopt}};
  // The empty list and base each have a fixed expected fingerprint.
  EXPECT_EQ(HuellaExpedientes::de({}), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(HuellaExpedientes::de(base), "aacfdd75ec54f7257fa73f76834bcf5e");

  auto ordenInverso = base;
  std::swap(ordenInverso[0], ordenInverso[1]);
  auto sistemaEnMayusculas = base;
  sistemaEnMayusculas[0].sistema = "RECLAMACION";
  sistemaEnMayusculas[1].sistema = "Orvel";
  EXPECT_EQ(HuellaExpedientes::de(ordenInverso), HuellaExpedientes::de(base));
  EXPECT_EQ(HuellaExpedientes::de(sistemaEnMayusculas), HuellaExpedientes::de(base));

  // A collapsed double space, a change of case or a trailing space in the name each change the
  // fingerprint, unlike changes of case in the system.
  for (const std::string otroNombre : {"ACME S.A.", "acme  s.a.", "ACME  S.A. "}) {
    auto cambiado = base;
    cambiado[0].nombre = otroNombre;
    EXPECT_NE(HuellaExpedientes::de(cambiado), HuellaExpedientes::de(base)) << otroNombre;
  }
}

TEST(HuellaExpedientes, ElSistemaSePoneEnMinusculasComoEnUnicodeYComoElServicio) {
  struct Caso {
    const char* escrito;
    const char* minusculas;
  };
  // Lowercasing follows Unicode rules rather than ASCII: accented Latin letters, Greek, Cyrillic,
  // and İ becoming i followed by a combining dot.
  const Caso casos[] = {
      {"RECLAMACIÓN", "reclamación"},
      {"Ñandú ÀÉÎÕÜ", "ñandú àéîõü"},
      {"ΟΔΟΣ", "οδος"},                 // a final capital sigma becomes the final small sigma
      {"İSTANBUL", "i\u0307stanbul"},  // the dotted capital I keeps its dot, in every locale
      {"ДЕЛО", "дело"},
      {"ORVEL", "orvel"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.escrito);
    const std::vector<ExpedienteSync> escrito = {{7, "Expediente", c.escrito}};
    const std::vector<ExpedienteSync> enMinusculas = {{7, "Expediente", c.minusculas}};
    EXPECT_EQ(HuellaExpedientes::de(escrito), HuellaExpedientes::de(enMinusculas));
    // The service makes the same fingerprint from the same list.
    EXPECT_EQ(pruebas::huellaAlgoritmo1({{7, c.escrito, "Expediente"}}), HuellaExpedientes::de(escrito));
  }
}

TEST(GuardaBajasMasivas, EsperaDosMinutosConElMismoConjunto) {
  GuardaBajasMasivas guarda;
  // The signature sorts the radicados and joins them with commas, so {3,1,2} and {2,3,1} count as
  // the same set.
  EXPECT_EQ(GuardaBajasMasivas::firma({3, 1, 2}), "1,2,3");
  // The first sighting only records the pending set and its start time; at 119 s it still waits
  // and keeps the original start; at exactly 120 s it confirms and the entry is removed.
  EXPECT_FALSE(guarda.confirmar("orvel", {3, 1, 2}, t0));
  EXPECT_EQ(guarda.pendientes.at("orvel"), (GuardaBajasMasivas::Pendiente{"1,2,3", t0}));
  EXPECT_FALSE(guarda.confirmar("orvel", {1, 2, 3}, t0 + 119s));
  EXPECT_EQ(guarda.pendientes.at("orvel").desde, t0);
  EXPECT_FALSE(guarda.confirmar("reclamacion", {1, 2, 3}, t0 + 119s)) << "cada sistema por su cuenta";
  EXPECT_TRUE(guarda.confirmar("orvel", {2, 3, 1}, t0 + 120s));
  EXPECT_FALSE(guarda.pendientes.contains("orvel"));
  EXPECT_EQ(guarda.pendientes.at("reclamacion").desde, t0 + 119s);
  EXPECT_FALSE(guarda.confirmar("orvel", {1, 2, 3}, t0 + 121s)) << "confirmada, la siguiente empieza de cero";

  // A changed set restarts the wait from the new time, so a wait that begins at 130 s confirms at
  // 250 s.
  EXPECT_FALSE(guarda.confirmar("orvel", {1, 2, 3, 4}, t0 + 130s)) << "un radicado más reinicia";
  EXPECT_EQ(guarda.pendientes.at("orvel"), (GuardaBajasMasivas::Pendiente{"1,2,3,4", t0 + 130s}));
  EXPECT_FALSE(guarda.confirmar("orvel", {1, 2, 3, 4}, t0 + 249s));
  EXPECT_TRUE(guarda.confirmar("orvel", {1, 2, 3, 4}, t0 + 250s));
}

TEST(ReconciliadorExpedientes, AltasYBajas) {
  GuardaBajasMasivas guarda;
  auto plan = ReconciliadorExpedientesMac::planear(
      "orvel", std::nullopt, {1, 2, 3}, {{4, "D", "orvel"}, {2, "B", "orvel"}}, guarda, t0);
  // With no emitted map, every server entry is an addition, ordered by radicado (4 and 2 in, 2 and
  // 4 out); the removals are the numbers in the third argument that the server no longer lists,
  // here 1 and 3.
  EXPECT_EQ(radicados(plan.altas), (std::vector<Entero>{2, 4})) << "sin emitidos, todo se emite";
  EXPECT_EQ(plan.bajas, (std::vector<Entero>{1, 3}));
  EXPECT_EQ(plan.diferidas, 0);

  plan = ReconciliadorExpedientesMac::planear("orvel", std::map<Entero, std::string>{{5, "A"}, {6, "B"}}, {},
                                              {{6, "B", "orvel"}, {5, "A ", "orvel"}, {7, "C", "orvel"}},
                                              guarda, t0);
  // Emitted 5 is named "A" but the server has "A ", so it is sent again; 6 matches and is skipped;
  // 7 is new.
  EXPECT_EQ(radicados(plan.altas), (std::vector<Entero>{5, 7})) << "nombre distinto por un espacio";
  EXPECT_TRUE(plan.bajas.empty());

  plan = ReconciliadorExpedientesMac::planear("orvel", std::map<Entero, std::string>{}, {},
                                              {{6, "B", "orvel"}, {6, "B", "orvel"}}, guarda, t0);
  // An empty map that is present still counts as no prior state, so everything is added,
  // duplicates included.
  EXPECT_EQ(radicados(plan.altas), (std::vector<Entero>{6, 6})) << "estado previo vacío: todo";
}

TEST(ReconciliadorExpedientes, BajasMasivas) {
  struct Caso {
    Entero emitidos;
    Entero quedan;  // the first `quedan` are still on the service
    bool masiva;
  };
  // The rows bracket the mass-removal boundary: 21 of 40 and 21 of 21 are deferred, while 21 of 42
  // and 20 of 20 go through at once.
  const Caso casos[] = {{40, 19, true}, {42, 21, false}, {20, 0, false}, {21, 0, true}};
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.emitidos - c.quedan) + " de " + std::to_string(c.emitidos));
    GuardaBajasMasivas guarda;
    // A stale pending entry is set first; a mass removal still waits its own 120 s from t0, and a
    // normal plan clears the entry.
    guarda.pendientes["orvel"] = {"viejo", t0 - 1000s};
    const auto emitidos = emitidosDe(expedientes(1, c.emitidos));
    const auto servidor = expedientes(1, c.quedan);
    auto plan = ReconciliadorExpedientesMac::planear("orvel", emitidos, {}, servidor, guarda, t0);
    EXPECT_TRUE(plan.altas.empty());
    if (c.masiva) {
      EXPECT_TRUE(plan.bajas.empty());
      EXPECT_EQ(plan.diferidas, c.emitidos - c.quedan);
      plan = ReconciliadorExpedientesMac::planear("orvel", emitidos, {}, servidor, guarda, t0 + 120s);
      EXPECT_EQ(plan.bajas.size(), static_cast<size_t>(c.emitidos - c.quedan)) << "confirmada a los 120 s";
      EXPECT_EQ(plan.diferidas, 0);
      EXPECT_FALSE(guarda.pendientes.contains("orvel"));
    } else {
      EXPECT_EQ(plan.bajas.size(), static_cast<size_t>(c.emitidos - c.quedan));
      EXPECT_EQ(plan.diferidas, 0);
      EXPECT_FALSE(guarda.pendientes.contains("orvel")) << "un plan sin baja masiva limpia la guarda";
    }
  }
}

TEST(ReconciliadorExpedientes, UnConjuntoQueCambiaReiniciaLaEspera) {
  GuardaBajasMasivas guarda;
  const auto emitidos = emitidosDe(expedientes(1, 40));
  // 21 removals are deferred at t0; one more at 100 s changes the set and restarts the wait, so at
  // 219 s the plan still defers, and at 220 s, 120 s after the change, all 22 go through.
  auto plan = ReconciliadorExpedientesMac::planear("orvel", emitidos, {}, expedientes(1, 19), guarda, t0);
  EXPECT_EQ(plan.diferidas, 21);
  plan = ReconciliadorExpedientesMac::planear("orvel", emitidos, {}, expedientes(1, 18), guarda, t0 + 100s);
  EXPECT_EQ(plan.diferidas, 22);
  plan = ReconciliadorExpedientesMac::planear("orvel", emitidos, {}, expedientes(1, 18), guarda, t0 + 219s);
  EXPECT_EQ(plan.diferidas, 22) << "la espera cuenta desde el cambio";
  plan = ReconciliadorExpedientesMac::planear("orvel", emitidos, {}, expedientes(1, 18), guarda, t0 + 220s);
  EXPECT_EQ(plan.bajas.size(), 22u);
}

TEST(InformeReconciliacion, TomarReiniciaBajoElCerrojo) {
  auto& informe = InformeReconciliacion::compartido();
  // The report is shared by the whole process, so this first tomar drains anything left by other
  // code; tomar returns nullopt when nothing was added and resets after reporting.
  informe.tomar();
  EXPECT_EQ(informe.tomar(), std::nullopt);
  informe.sumar(1, 2, 3, 4);
  EXPECT_EQ(informe.tomar(), "plataforma=mac;altas=1;bajas=2;renombres=3;diferidas=4");
  EXPECT_EQ(informe.tomar(), std::nullopt);

  // Writers and a reader at once: every count is reported exactly once.
  std::vector<std::thread> escritores;
  // Four writers add 5000 altas each, 20000 in all, while the reader drains; because tomar reads
  // and resets under the lock, no count is lost or reported twice.
  for (int i = 0; i < 4; ++i) {
    escritores.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) informe.sumar(1, 0, 0, 0);
    });
  }
  Entero reportadas = 0;
  auto leer = [&] {
    if (auto texto = informe.tomar()) {
      // Adding 6 skips "altas=", and the number runs up to the next semicolon.
      const auto desde = texto->find("altas=") + 6;
      reportadas += std::stoll(texto->substr(desde, texto->find(';', desde) - desde));
    }
  };
  for (int i = 0; i < 200; ++i) leer();
  for (auto& t : escritores) t.join();
  // A last read after the writers join collects whatever the earlier drains missed.
  leer();
  EXPECT_EQ(reportadas, 20000);
}

}  // namespace
}  // namespace quorvia
