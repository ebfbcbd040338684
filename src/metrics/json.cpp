// The record's JSON text, on the general writer.
#include "metrics/json.h"

#include <optional>

#include "json/writer.h"

namespace orvek::metrics {

namespace {

using json::Writer;

void writeDisco(Writer& w, const DiscoInfo& d) {
  w.open('{');
  w.real("total_gb", d.TotalGB);
  w.real("usado_gb", d.UsadoGB);
  w.real("libre_gb", d.LibreGB);
  w.real("porcentaje", d.Porcentaje);
  w.str("ruta", d.Ruta);
  w.close('}');
}

// Packet counts go out as whole integers, while the traffic totals are reals already converted to
// MB.
void writeRed(Writer& w, const RedInfo& r) {
  w.open('{');
  w.str("interface", r.Interface);
  w.real("bytes_env_mb", r.BytesEnvMB);
  w.real("bytes_rec_mb", r.BytesRecMB);
  w.integer("pkt_env", r.PktEnv);
  w.integer("pkt_rec", r.PktRec);
  w.close('}');
}

void writeProceso(Writer& w, const ProcesoInfo& p) {
  w.open('{');
  w.integer("pid", p.PID);
  w.str("nombre", p.Nombre);
  w.real("cpu", p.CPU);
  w.real("ram_mb", p.RAMMB);
  w.close('}');
}

// Tells an absent list from an empty one: std::nullopt gives null, a present vector without items
// gives []. The writeOne callback writes one whole object per item.
template <typename T, typename Fn>
void writeList(Writer& w, std::string_view k, const std::optional<std::vector<T>>& list, Fn writeOne) {
  if (!list) {
    w.null(k);
    return;
  }
  w.key(k);
  w.open('[');
  for (const T& item : *list) {
    // Items carry no key of their own, so the separator is asked for here, before each one.
    w.separate();
    writeOne(w, item);
  }
  w.close(']');
}

// Room for the fixed part of the record plus each list entry and text, so
// that the usual record fits in one reservation.
size_t estimateSize(const Metricas& m) {
  // Only a reservation: a longer text still comes out whole, at the price of a reallocation. Two
  // disks at "/" and "/home" add 111 + 115 = 226 bytes to the fixed part.
  size_t n =
      640 + m.Hostname.size() + m.OS.size() + m.Arch.size() + m.UptimeStr.size() + m.ReportadoEn.size();
  if (m.Discos)
    for (const auto& d : *m.Discos) n += 110 + d.Ruta.size();
  if (m.Red)
    for (const auto& r : *m.Red) n += 130 + r.Interface.size();
  if (m.TopProcs)
    for (const auto& p : *m.TopProcs) n += 70 + p.Nombre.size();
  return n;
}

}  // namespace

// The order of the calls below is the order of the keys, so moving one changes the output.
Result<std::string> toJson(const Metricas& m) {
  std::string out;
  out.reserve(estimateSize(m));
  Writer w(out);
  w.open('{');
  w.str("hostname", m.Hostname);
  w.str("os", m.OS);
  w.str("arch", m.Arch);
  w.integer("uptime_seg", m.Uptime);
  w.str("uptime", m.UptimeStr);

  // The ram, swap, cpu and load_avg sections are plain members, so after a failed read they appear
  // as objects holding zeros, never as null.
  w.key("ram");
  w.open('{');
  w.real("total_gb", m.RAM.TotalGB);
  w.real("usado_gb", m.RAM.UsadoGB);
  w.real("libre_gb", m.RAM.LibreGB);
  w.real("porcentaje", m.RAM.Porcentaje);
  w.close('}');

  w.key("swap");
  w.open('{');
  w.real("total_gb", m.Swap.TotalGB);
  w.real("usado_gb", m.Swap.UsadoGB);
  w.real("porcentaje", m.Swap.Porcentaje);
  w.close('}');

  w.key("cpu");
  w.open('{');
  w.integer("nucleos", m.CPU.Nucleos);
  w.real("porcentaje", m.CPU.Porcentaje);
  w.close('}');

  writeList(w, "discos", m.Discos, writeDisco);

  w.key("load_avg");
  w.open('{');
  w.real("load1", m.LoadAvg.Load1);
  w.real("load5", m.LoadAvg.Load5);
  w.real("load15", m.LoadAvg.Load15);
  w.close('}');

  writeList(w, "red", m.Red, writeRed);
  w.integer("tcp_conns", m.TCPConns);
  writeList(w, "top_procs", m.TopProcs, writeProceso);
  w.str("reportado_en", m.ReportadoEn);
  w.close('}');

  // The writer's error is looked at once, after the last close; on failure the text built so far
  // is dropped.
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

// Reformats the compact text instead of walking the record again, so both forms share one list of
// keys.
Result<std::string> toJsonIndented(const Metricas& m) {
  auto compact = toJson(m);
  if (!compact) return std::unexpected(compact.error());
  return json::indent(*compact);
}

}  // namespace orvek::metrics
