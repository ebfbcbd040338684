// The command-line parser. It only decides: the caller writes the message
// and ends the process with the status, so every outcome can be tested
// without running the agent.
#include "main/options.h"

#include <array>
#include <string_view>

namespace orvek::agent {

namespace {

struct OptionDef {
  std::string_view name;
  std::string_view help;
  std::string_view defaultValue;  // shown in the usage text when not empty
  std::string Options::*field;
};

// In alphabetical order of name, the order of the usage text.
constexpr std::array<OptionDef, 3> kOptions = {{
    {"api-url", "URL del API (sobreescribe config)", "", &Options::apiURL},
    {"config", "ruta al archivo de configuración", "agent.yml", &Options::configPath},
    {"token", "token del servidor (sobreescribe config)", "", &Options::token},
}};

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : kOptions)
    if (def.name == name) return &def;
  return nullptr;
}

// A text between double quotes with '"' and '\' escaped, as the default of
// an option is shown.
std::string quotedWithEscapes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ParseOutcome failure(std::string line, const std::string& programName) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::Error;
  out.exitStatus = 2;
  out.message = std::move(line);
  out.message += '\n';
  out.message += usageText(programName);
  return out;
}

}  // namespace

std::string usageText(const std::string& programName) {
  std::string out = "Usage of " + programName + ":\n";
  for (const auto& def : kOptions) {
    out += "  -";
    out += def.name;
    out += " string\n    \t";
    out += def.help;
    if (!def.defaultValue.empty()) {
      out += " (default ";
      out += quotedWithEscapes(def.defaultValue);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  const std::string programName = args.empty() ? std::string() : args[0];
  ParseOutcome out;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A non-option or a lone "-" ends the options, and is left in place.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg, programName);
    }
    ++i;

    std::string_view value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Kind::Help;
        out.exitStatus = 0;
        out.message = usageText(programName);
        return out;
      }
      return failure("flag provided but not defined: -" + std::string(name), programName);
    }
    if (!hasValue) {
      // The next argument is the value, whatever it holds.
      if (i == args.size()) return failure("flag needs an argument: -" + std::string(name), programName);
      value = args[i++];
    }
    out.options.*(def->field) = std::string(value);  // a repeated option keeps its last value
  }
  return out;
}

}  // namespace orvek::agent
