/*
 * Decides whether training can start and gives the reasons when it cannot. The preflight looks for
 * the engine's files from the server's own process, then works out how to run a command as the
 * service user, and only when the interpreter and that identity are in order starts a Python probe
 * with this prefix and the training environment. The probe's JSON answer feeds the dependency
 * list, the torch section, the reasons and the final verdict; without an answer its flags read as
 * false. Problems found on the way are collected as texts, so one call can report several at once.
 */
#include "training/training_preflight.h"

#include "core/service_account.h"
#include "core/text.h"
#include "proc/process.h"
#include "training/training_files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <unistd.h>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The timeout message in run_probe() spells this limit out as 45 seconds, so both have to change
// together.
constexpr std::chrono::milliseconds PROBE_LIMIT{45000};
constexpr std::size_t PROBE_ERROR_CHARS = 1600;
constexpr std::string_view PROBE_FAILED_TEXT = "Abhängigkeits-/GPU-Prüfung als Laufzeitbenutzer fehlgeschlagen.";
constexpr std::string_view NOTE_TEXT =
    "SFT ist hier eine Modellvariante für LoRA-Finetuning, kein vollständiges Training aller SFT-Modellgewichte. "
    "Der Vorabtest prüft PyTorch, ROCm/HIP, GPU und Dateizugriffe unter demselben WSL-Laufzeitbenutzer wie der "
    "spätere Trainingsprozess.";

// Package label and the module that provides it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PACKAGES = {{
    {"torch", "torch"},
    {"PEFT", "peft"},
    {"Lightning", "lightning"},
    {"Safetensors", "safetensors"},
    {"TensorBoard", "tensorboard"},
    {"LFQ/VQ", "vector_quantize_pytorch"},
}};
// Keys the probe program writes and the preflight reads. A key added here but not in the program
// would read as false and keep `ready` false.
constexpr std::array<std::string_view, 5> ACCESS_FLAGS = {"engine_accessible", "checkpoint_accessible",
                                                          "train_script_accessible", "fixed_cli_accessible",
                                                          "fixed_args_accessible"};

// Run by the engine interpreter as the service user: which packages it can find, what torch says
// about ROCm and the GPU, and what the service user may read. One JSON line on standard output.
constexpr std::string_view PROBE_PROGRAM = R"PY(
import importlib.util, json, os, sys
labels = json.loads(sys.argv[1])
engine, checkpoints, train, fixed, args = sys.argv[2:7]
result = {}
for label, module in labels:
    try:
        result[label] = importlib.util.find_spec(module) is not None
    except Exception:
        result[label] = False
result.update({"torch_version": None, "hip": None, "gpu_available": False, "gpu_name": ""})
if result.get("torch"):
    import torch
    result["torch_version"] = str(torch.__version__)
    result["hip"] = getattr(torch.version, "hip", None)
    result["gpu_available"] = bool(torch.cuda.is_available())
    if result["gpu_available"]:
        result["gpu_name"] = str(torch.cuda.get_device_name(0))
def traversable(path):
    return os.path.isdir(path) and os.access(path, os.R_OK | os.X_OK)
result["engine_accessible"] = traversable(engine)
result["checkpoint_accessible"] = traversable(checkpoints)
result["train_script_accessible"] = os.access(train, os.R_OK)
result["fixed_cli_accessible"] = os.access(fixed, os.R_OK)
result["fixed_args_accessible"] = os.access(args, os.R_OK)
print(json.dumps(result))
)PY";

std::string last_chars(std::string_view text, std::size_t count) {
  const std::u32string points = to_code_points(text);
  return to_utf8(points.size() <= count ? points : points.substr(points.size() - count));
}

// At most one of the two is filled; both stay empty when the probe was not run.
struct Probe {
  std::optional<Json> answer;
  std::string error;
};

// Turns a failed start, a timeout, a non-zero exit code and an unreadable answer into an error
// text, which the preflight adds to its reasons.
Probe run_probe(const Config& config, const RuntimePrefix& prefix, const fs::path& train, const fs::path& fixed,
                const fs::path& args) {
  Json labels = Json::array();
  // The table travels as one JSON argument of [label, module] pairs, and the program reports each
  // result under its label. The label "torch" has to stay as it is, since the program looks it up
  // by that name before it imports torch.
  for (const auto& [label, module] : PACKAGES) labels.push_back(Json::array({label, module}));
  SpawnOptions options;
  options.argv = prefix.argv;
  // The order matters: behind "-c" and the program text these become sys.argv[1] to sys.argv[6],
  // which the program reads by position.
  options.argv.insert(options.argv.end(),
                      {config.base_python.string(), "-c", std::string(PROBE_PROGRAM), labels.dump(),
                       config.engine_dir.string(), config.training_checkpoint_dir.string(), train.string(),
                       fixed.string(), args.string()});
  // With a prefix the program to start is runuser, the first word of the command line; without one
  // it is the interpreter itself.
  options.executable = prefix.argv.empty() ? config.base_python : fs::path(prefix.argv.front());
  options.working_dir = config.engine_dir;
  options.env = training_environment(config);
  Probe probe;
  SplitRun run;
  try {
    run = run_split(options, PROBE_LIMIT);
  } catch (const std::exception& error) {
    probe.error = cut_code_points(error.what(), PROBE_ERROR_CHARS);
    return probe;
  }
  if (run.timed_out) {
    probe.error = "Die Abhängigkeits-/GPU-Prüfung hat das Zeitlimit von 45 Sekunden überschritten.";
    return probe;
  }
  if (run.return_code != 0) {
    const std::string error_text(trim(run.standard_error));
    const std::string output_text(trim(run.standard_output));
    probe.error = !error_text.empty()   ? last_chars(error_text, PROBE_ERROR_CHARS)
                  : !output_text.empty() ? last_chars(output_text, PROBE_ERROR_CHARS)
                                         : std::string(PROBE_FAILED_TEXT);
    return probe;
  }
  // Only the last line is parsed, because imported packages may print lines of their own before
  // the program prints its JSON.
  const std::vector<std::string> lines = split_lines(trim(run.standard_output));
  const std::string last = lines.empty() ? "" : lines.back();
  // The false argument turns exceptions off: broken input, an empty line included, yields a
  // discarded value.
  Json parsed = Json::parse(last, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    probe.error = cut_code_points("Ungültige Antwort der Abhängigkeitsprüfung: " + last, PROBE_ERROR_CHARS);
    return probe;
  }
  probe.answer = std::move(parsed);
  return probe;
}

// Reads strictly: a missing key, null or a value of another type counts as false, so an unexpected
// answer cannot pass a check.
bool flag(const Json& object, std::string_view name) {
  const auto found = object.find(std::string(name));
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Looser than flag() because torch reports "hip" as a version string or null: a non-empty string
// counts as true, null and "" do not.
bool truthy(const Json& object, std::string_view name) {
  const auto found = object.find(std::string(name));
  if (found == object.end() || found->is_null()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_string()) return !found->get<std::string>().empty();
  return true;
}

}  // namespace

// An empty argv without an error means that the process already runs as the service user and
// commands start directly. Callers have to look at `error` first, since argv is empty in the
// failed cases too.
RuntimePrefix training_runtime_command_prefix(const Config& config) {
  RuntimePrefix prefix;
  const std::string& user = config.service_user;
  // Root can switch to the service user through runuser without a password; a process of another
  // account cannot, so it has to belong to the service user already.
  if (::geteuid() == 0) {
    if (!find_account(user)) {
      prefix.error = "Der WSL-Laufzeitbenutzer '" + user + "' fehlt.";
    } else if (const auto runuser = find_on_path("runuser", config.search_path)) {
      // The "--" ends runuser's own options, so that "-c" and the like further on are left to the
      // command.
      prefix.argv = {runuser->string(), "-u", user, "--"};
    } else {
      prefix.error = "runuser fehlt; der Trainingsstart als Laufzeitbenutzer ist nicht möglich.";
    }
    return prefix;
  }
  const auto current = current_account_name();
  if (!current || *current != user) {
    prefix.error = "Training muss als WSL-Benutzer " + user + " laufen (aktuell: " + current.value_or("unknown") + ").";
  }
  return prefix;
}

// Inherited entries that share a name with one of the own entries are dropped before those are
// appended. With duplicates left in, it would depend on the reader which value counts.
std::vector<std::string> training_environment(const Config& config) {
  std::vector<std::string> env;
  const std::array<std::string, 7> own = {"HOME=/home/" + config.service_user,
                                          "USER=" + config.service_user,
                                          "LOGNAME=" + config.service_user,
                                          "HSA_ENABLE_DXG_DETECTION=1",
                                          "HSA_OVERRIDE_GFX_VERSION=11.0.0",
                                          "TORCHDYNAMO_DISABLE=1",
                                          "PYTHONUNBUFFERED=1"};
  for (const std::string& entry : current_environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
      // Comparing the name together with "=" rules out mere prefixes: an inherited USER matches
      // "USER=...", while a variable named USE is compared as "USE=" and is kept.
      return o.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

Json training_preflight(const Config& config) {
  const fs::path train = config.engine_dir / "train.py";
  const fs::path fixed = config.engine_dir / "acestep" / "training_v2" / "cli" / "train_fixed.py";
  const fs::path args = config.engine_dir / "acestep" / "training_v2" / "cli" / "args.py";
  const fs::path& checkpoints = config.training_checkpoint_dir;
  std::error_code error;
  const bool train_present = fs::is_regular_file(train, error);
  const bool fixed_present = fs::is_regular_file(fixed, error);
  const bool args_present = fs::is_regular_file(args, error);
  const bool checkpoints_present = fs::is_directory(checkpoints, error);
  // access() asks for the server's own account; whether the service user can run the interpreter
  // shows only when the probe starts.
  const bool python_ready = fs::is_regular_file(config.base_python, error) && ::access(config.base_python.c_str(), X_OK) == 0;
  const RuntimePrefix prefix = training_runtime_command_prefix(config);
  const bool identity_ready = !prefix.error;

  Probe probe;
  // Without a valid identity the prefix is empty, and the probe would run as the wrong user and
  // say nothing about the later training process.
  if (python_ready && identity_ready) probe = run_probe(config, prefix, train, fixed, args);
  const Json answer = probe.answer.value_or(Json::object());

  Json dependencies = Json::object();
  std::vector<std::string> missing;
  for (const auto& [label, module] : PACKAGES) {
    const bool found = flag(answer, label);
    dependencies[std::string(label)] = found;
    if (!found) missing.emplace_back(label);
  }
  Json torch = Json::object();
  // Stays an empty object without an answer, so that a reader can tell "not checked" from "checked
  // and false".
  if (probe.answer) {
    for (const std::string_view key : {"torch_version", "hip", "gpu_available", "gpu_name"}) {
      const auto found = answer.find(std::string(key));
      torch[std::string(key)] = found != answer.end() ? *found : Json(nullptr);
    }
    for (const std::string_view key : ACCESS_FLAGS) torch[std::string(key)] = flag(answer, key);
  }

  std::vector<std::string> reasons;
  if (!train_present) reasons.push_back("ACE-Step-Trainingsskript fehlt: " + train.string());
  if (!fixed_present) reasons.push_back("ACE-Step-Fixed-Trainer fehlt: " + fixed.string());
  if (!args_present) reasons.push_back("ACE-Step-Trainingsparameter fehlen: " + args.string());
  if (!checkpoints_present) reasons.push_back("Checkpoint-Ordner fehlt: " + checkpoints.string());
  if (!python_ready) reasons.push_back("ACE-Step-Python fehlt oder ist nicht ausführbar: " + config.base_python.string());
  if (prefix.error) reasons.push_back(*prefix.error);
  // When the probe was not started, `missing` holds all the packages although none was looked for,
  // so the list is left out then.
  if (python_ready && identity_ready && !missing.empty()) {
    std::string labels;
    for (const std::string& label : missing) labels += (labels.empty() ? "" : ", ") + label;
    reasons.push_back("Fehlende Trainingspakete: " + labels);
  }
  if (probe.answer) {
    if (!truthy(answer, "hip")) reasons.push_back("PyTorch meldet keinen ROCm/HIP-Build.");
    if (!flag(answer, "gpu_available")) reasons.push_back("Keine für PyTorch erreichbare GPU erkannt.");
    if (!flag(answer, "engine_accessible")) {
      reasons.push_back("Der ACE-Step-Ordner ist für den Laufzeitbenutzer nicht lesbar: " + config.engine_dir.string());
    }
    if (!flag(answer, "checkpoint_accessible")) {
      reasons.push_back("Der Checkpoint-Ordner ist für den Laufzeitbenutzer nicht lesbar: " + checkpoints.string());
    }
    if (!flag(answer, "train_script_accessible")) {
      reasons.push_back("Das Trainingsskript ist für den Laufzeitbenutzer nicht lesbar: " + train.string());
    }
    if (!flag(answer, "fixed_cli_accessible")) {
      reasons.push_back("Der Fixed-Trainer ist für den Laufzeitbenutzer nicht lesbar: " + fixed.string());
    }
    if (!flag(answer, "fixed_args_accessible")) {
      reasons.push_back("Die Trainingsparameter sind für den Laufzeitbenutzer nicht lesbar: " + args.string());
    }
  }
  if (!probe.error.empty()) reasons.push_back(probe.error);

  bool access_ready = probe.answer.has_value();
  for (const std::string_view key : ACCESS_FLAGS) access_ready = access_ready && flag(answer, key);
  // Worked out from the checks themselves, not from whether `reasons` is empty, so a new check has
  // to be added in both places.
  const bool ready = train_present && fixed_present && args_present && checkpoints_present && python_ready &&
                     identity_ready && missing.empty() && truthy(answer, "hip") && flag(answer, "gpu_available") &&
                     access_ready;

  // The variants do not count towards `ready`: a missing checkpoint that can be installed is
  // fetched by the job before its requested phase.
  Json variants = Json::object();
  for (const std::string_view variant : {"base", "sft", "turbo"}) {
    variants[std::string(variant)] = training_variant_checkpoint_exists(config, variant);
  }
  return Json{{"ready", ready},
              {"runtime_user", config.service_user},
              {"runtime_user_ready", identity_ready},
              {"engine_script", train.string()},
              {"fixed_trainer", fixed.string()},
              {"checkpoint_dir", checkpoints.string()},
              {"python", config.base_python.string()},
              {"dependencies", dependencies},
              {"missing_dependencies", missing},
              {"torch", torch},
              {"variants", variants},
              {"reasons", reasons},
              {"note", NOTE_TEXT},
              {"rocm_live_verified", false}};
}

}  // namespace studio
