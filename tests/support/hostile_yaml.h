// Hostile configuration files for the tests: random bytes, and an alias tree
// that expands to 10^10 leaves if anything expands it.
#pragma once

#include <random>
#include <string>

namespace orvek::testing {

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Ten levels of ten aliases each: fully expanded, 10^10 leaves.
inline std::string laughs(bool mappings) {
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    doc += "l" + std::to_string(level) + ": &l" + std::to_string(level) + (mappings ? " {" : " [");
    for (int i = 0; i < 10; ++i) {
      if (i) doc += ", ";
      doc += mappings ? "k" + std::to_string(i) + ": " + prev : prev;
    }
    doc += mappings ? "}\n" : "]\n";
  }
  return doc;
}

}  // namespace orvek::testing
