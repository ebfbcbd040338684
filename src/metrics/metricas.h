// The metrics record: one sample of the machine, built by collectMetrics for
// one report cycle and dropped after the heartbeat.
//
// Fields are in declaration order, which is also the order of the keys in
// its JSON text. Every real has passed through round2 exactly once; the
// lists stay absent (std::nullopt, written as null) until something is
// appended to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvek::metrics {

struct RAMInfo {
  double TotalGB = 0;
  double UsadoGB = 0;
  double LibreGB = 0;
  double Porcentaje = 0;
};

struct SwapInfo {
  double TotalGB = 0;
  double UsadoGB = 0;
  double Porcentaje = 0;
};

struct CPUInfo {
  int64_t Nucleos = 0;
  double Porcentaje = 0;
};

struct DiscoInfo {
  double TotalGB = 0;
  double UsadoGB = 0;
  double LibreGB = 0;
  double Porcentaje = 0;
  std::string Ruta;
};

struct LoadInfo {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

struct RedInfo {
  std::string Interface;
  double BytesEnvMB = 0;
  double BytesRecMB = 0;
  uint64_t PktEnv = 0;
  uint64_t PktRec = 0;
};

struct ProcesoInfo {
  int32_t PID = 0;
  std::string Nombre;
  double CPU = 0;
  double RAMMB = 0;
};

struct Metricas {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  uint64_t Uptime = 0;
  std::string UptimeStr;
  RAMInfo RAM;
  SwapInfo Swap;
  CPUInfo CPU;
  std::optional<std::vector<DiscoInfo>> Discos;
  LoadInfo LoadAvg;
  std::optional<std::vector<RedInfo>> Red;
  int64_t TCPConns = 0;
  std::optional<std::vector<ProcesoInfo>> TopProcs;
  std::string ReportadoEn;
};

// v cut to two decimals by truncation toward zero through a signed 64-bit
// integer; NaN and out-of-range products give -2^63 / 100. Never -0.
[[nodiscard]] double round2(double v);

// "%dd %dh %dm", or "%dh %dm" when there are no whole days.
[[nodiscard]] std::string uptimeStr(uint64_t secs);

// Bytes to GB (2^30) and MB (2^20), through double.
[[nodiscard]] inline double bytesToGB(uint64_t b) { return static_cast<double>(b) / 1073741824.0; }
[[nodiscard]] inline double bytesToMB(uint64_t b) { return static_cast<double>(b) / 1048576.0; }

// Appends to a list that may still be absent.
template <typename T>
void appendTo(std::optional<std::vector<T>>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

}  // namespace orvek::metrics
