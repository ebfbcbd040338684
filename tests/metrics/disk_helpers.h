// What the disk tests share: the mount points a record lists, in order, and
// a scripted file system of a given size with nothing used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metricas.h"
#include "support/fake_reader.h"

namespace orvek::metrics {

inline std::vector<std::string> rutas(const Metricas& m) {
  std::vector<std::string> out;
  if (m.Discos) {
    for (const auto& d : *m.Discos) out.push_back(d.Ruta);
  }
  return out;
}

inline void setSize(testing::FakeReader& r, const std::string& path, uint64_t total) {
  r.setDiskUsage(path, total, 0, total, 0);
}

}  // namespace orvek::metrics
