// The record writer over records made from fuzz bytes: any texts, any
// 64-bit patterns for the reals (NaN, infinities, subnormals, -0), any
// integers, absent and present lists.
//
// Properties: a record with a real that is not finite fails to encode, in
// both renderings; any other one gives JSON that nlohmann::json accepts,
// with the keys in declaration order, every text decoded to the input with
// U+FFFD replacements, every real read back bit for bit (up to the sign of
// zero) in the notation the contract gives its magnitude, and absent lists
// as null. The indented text is the compact one plus white space outside
// strings only. The heartbeat body made of a token, that compact text and a
// renice action is JSON too: the token and action decode like any text, the
// record's text comes back exactly, and an empty action is left out.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json/writer.h"
#include "metrics/json.h"
#include "report/heartbeat.h"
#include "utf8_reference.h"

using nlohmann::ordered_json;
using orvek::fuzz::shown;
using namespace orvek::metrics;

namespace {

struct Source {
  FuzzedDataProvider& in;
  bool allFinite = true;

  double real() {
    const double v = std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
    if (!std::isfinite(v)) allFinite = false;
    return v;
  }
  std::string text() { return in.ConsumeRandomLengthString(64); }
  template <typename T>
  T integer() {
    return in.ConsumeIntegral<T>();
  }
  // At most four entries; absent when the first choice says so.
  template <typename T, typename Fn>
  std::optional<std::vector<T>> list(Fn make) {
    const int n = in.ConsumeIntegralInRange(-1, 4);
    if (n < 0) return std::nullopt;
    std::vector<T> out;
    for (int i = 0; i < n; ++i) out.push_back(make());
    return out;
  }
};

Metricas makeRecord(Source& s) {
  Metricas m;
  m.Hostname = s.text();
  m.OS = s.text();
  m.Arch = s.text();
  m.Uptime = s.integer<uint64_t>();
  m.UptimeStr = s.text();
  m.RAM = {s.real(), s.real(), s.real(), s.real()};
  m.Swap = {s.real(), s.real(), s.real()};
  m.CPU.Nucleos = s.integer<int64_t>();
  m.CPU.Porcentaje = s.real();
  m.Discos = s.list<DiscoInfo>([&] {
    DiscoInfo d{s.real(), s.real(), s.real(), s.real(), {}};
    d.Ruta = s.text();
    return d;
  });
  m.LoadAvg = {s.real(), s.real(), s.real()};
  m.Red = s.list<RedInfo>([&] {
    RedInfo r;
    r.Interface = s.text();
    r.BytesEnvMB = s.real();
    r.BytesRecMB = s.real();
    r.PktEnv = s.integer<uint64_t>();
    r.PktRec = s.integer<uint64_t>();
    return r;
  });
  m.TCPConns = s.integer<int64_t>();
  m.TopProcs = s.list<ProcesoInfo>([&] {
    ProcesoInfo p;
    p.PID = s.integer<int32_t>();
    p.Nombre = s.text();
    p.CPU = s.real();
    p.RAMMB = s.real();
    return p;
  });
  m.ReportadoEn = s.text();
  return m;
}

ordered_json parsed(const std::string& text) {
  try {
    return ordered_json::parse(text);
  } catch (const std::exception& e) {
    orvek::fuzz::broken("the output is JSON", std::string(e.what()) + " in " + shown(text));
  }
}

// Checks one object's keys, in order.
const ordered_json& object(const ordered_json& j, std::initializer_list<const char*> keys) {
  FUZZ_CHECK(j.is_object() && j.size() == keys.size(), "an object has all its keys", j.dump());
  auto it = j.begin();
  for (const char* k : keys) {
    FUZZ_CHECK(it.key() == k, "keys come in declaration order", it.key() + " for " + k);
    ++it;
  }
  return j;
}

void text(const ordered_json& j, const char* key, const std::string& want) {
  FUZZ_CHECK(j.at(key).is_string() && j.at(key).get<std::string>() == orvek::fuzz::withReplacements(want),
             "a text decodes to the input with U+FFFD replacements", key);
}

void real(const ordered_json& j, const char* key, double want) {
  FUZZ_CHECK(j.at(key).is_number() && j.at(key).get<double>() == want, "a real reads back as itself", key);
}

template <typename T>
void integer(const ordered_json& j, const char* key, T want) {
  FUZZ_CHECK(j.at(key).is_number_integer() && j.at(key).get<T>() == want, "an integer reads back as itself",
             key);
}

template <typename T, typename Fn>
void list(const ordered_json& j, const char* key, const std::optional<std::vector<T>>& want, Fn each) {
  if (!want) {
    FUZZ_CHECK(j.at(key).is_null(), "an absent list is null", key);
    return;
  }
  FUZZ_CHECK(j.at(key).is_array() && j.at(key).size() == want->size(), "a list keeps its entries", key);
  for (size_t i = 0; i < want->size(); ++i) each(j.at(key)[i], (*want)[i]);
}

void checkRecord(const ordered_json& j, const Metricas& m) {
  object(j, {"hostname", "os", "arch", "uptime_seg", "uptime", "ram", "swap", "cpu", "discos", "load_avg",
             "red", "tcp_conns", "top_procs", "reportado_en"});
  text(j, "hostname", m.Hostname);
  text(j, "os", m.OS);
  text(j, "arch", m.Arch);
  integer(j, "uptime_seg", m.Uptime);
  text(j, "uptime", m.UptimeStr);
  const auto& ram = object(j.at("ram"), {"total_gb", "usado_gb", "libre_gb", "porcentaje"});
  real(ram, "total_gb", m.RAM.TotalGB);
  real(ram, "usado_gb", m.RAM.UsadoGB);
  real(ram, "libre_gb", m.RAM.LibreGB);
  real(ram, "porcentaje", m.RAM.Porcentaje);
  const auto& swap = object(j.at("swap"), {"total_gb", "usado_gb", "porcentaje"});
  real(swap, "total_gb", m.Swap.TotalGB);
  real(swap, "usado_gb", m.Swap.UsadoGB);
  real(swap, "porcentaje", m.Swap.Porcentaje);
  const auto& cpu = object(j.at("cpu"), {"nucleos", "porcentaje"});
  integer(cpu, "nucleos", m.CPU.Nucleos);
  real(cpu, "porcentaje", m.CPU.Porcentaje);
  list(j, "discos", m.Discos, [](const ordered_json& e, const DiscoInfo& d) {
    object(e, {"total_gb", "usado_gb", "libre_gb", "porcentaje", "ruta"});
    real(e, "total_gb", d.TotalGB);
    real(e, "usado_gb", d.UsadoGB);
    real(e, "libre_gb", d.LibreGB);
    real(e, "porcentaje", d.Porcentaje);
    text(e, "ruta", d.Ruta);
  });
  const auto& load = object(j.at("load_avg"), {"load1", "load5", "load15"});
  real(load, "load1", m.LoadAvg.Load1);
  real(load, "load5", m.LoadAvg.Load5);
  real(load, "load15", m.LoadAvg.Load15);
  list(j, "red", m.Red, [](const ordered_json& e, const RedInfo& r) {
    object(e, {"interface", "bytes_env_mb", "bytes_rec_mb", "pkt_env", "pkt_rec"});
    text(e, "interface", r.Interface);
    real(e, "bytes_env_mb", r.BytesEnvMB);
    real(e, "bytes_rec_mb", r.BytesRecMB);
    integer(e, "pkt_env", r.PktEnv);
    integer(e, "pkt_rec", r.PktRec);
  });
  integer(j, "tcp_conns", m.TCPConns);
  list(j, "top_procs", m.TopProcs, [](const ordered_json& e, const ProcesoInfo& p) {
    object(e, {"pid", "nombre", "cpu", "ram_mb"});
    integer(e, "pid", p.PID);
    text(e, "nombre", p.Nombre);
    real(e, "cpu", p.CPU);
    real(e, "ram_mb", p.RAMMB);
  });
  text(j, "reportado_en", m.ReportadoEn);
}

// One real on its own: read back exactly, in the notation its magnitude
// calls for, with no trailing zeros in a fraction and no leading '+'.
void checkRealText(double v) {
  std::string out;
  auto r = orvek::json::appendReal(out, v);
  FUZZ_CHECK(r.has_value() == std::isfinite(v), "only finite reals are written");
  if (!r) return;
  FUZZ_CHECK(std::strtod(out.c_str(), nullptr) == v, "the text reads back as the value", out);
  const double mag = std::fabs(v);
  const bool positional = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  FUZZ_CHECK((out.find('e') == std::string::npos) == positional, "positional only between 1e-6 and 1e21",
             out);
  const std::string mantissa = out.substr(0, out.find('e'));
  if (mantissa.find('.') != std::string::npos)
    FUZZ_CHECK(mantissa.back() != '0' && mantissa.back() != '.', "no trailing zeros after the point", out);
  if (!positional) {
    const std::string exp = out.substr(out.find('e') + 1);
    FUZZ_CHECK(exp.size() >= 2 && (exp[0] == '+' || exp[0] == '-') && exp[1] != '0',
               "an exponent has its sign only", out);
  }
}

// The compact text with the white space outside strings removed.
std::string withoutLayout(std::string_view s) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Source s{in};
  const Metricas m = makeRecord(s);
  checkRealText(std::bit_cast<double>(in.ConsumeIntegral<uint64_t>()));

  auto compact = toJson(m);
  auto indented = toJsonIndented(m);
  FUZZ_CHECK(compact.has_value() == s.allFinite && indented.has_value() == s.allFinite,
             "encoding fails exactly when a real is not finite");
  if (!compact) return 0;

  const ordered_json j = parsed(*compact);
  checkRecord(j, m);
  FUZZ_CHECK(compact->find_first_of(" \n\t\r") == std::string::npos ||
                 withoutLayout(*compact).size() == compact->size(),
             "no white space outside strings in the compact text", shown(*compact));
  FUZZ_CHECK(withoutLayout(*indented) == *compact, "the indented text only adds layout", shown(*indented));
  FUZZ_CHECK(!indented->ends_with("\n"), "no line break at the end");
  FUZZ_CHECK(parsed(*indented) == j, "both renderings hold the same document");

  orvek::report::HeartbeatRequest req;
  req.Token = s.text();
  req.Metricas = *compact;
  req.ReniceAction = s.text();
  const ordered_json body = parsed(orvek::report::encodeHeartbeat(req));
  if (req.ReniceAction.empty()) {
    object(body, {"token", "metricas"});
  } else {
    object(body, {"token", "metricas", "renice_action"});
    text(body, "renice_action", req.ReniceAction);
  }
  text(body, "token", req.Token);
  FUZZ_CHECK(body.at("metricas").get<std::string>() == *compact, "the record's text comes back exactly");
  return 0;
}
