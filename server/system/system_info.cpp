/*
 * Answers two GET routes: a JSON summary of paths, compatibility rows and logs, and the text of
 * one log. For the summary, system_info walks the log table and then calls system_compatibility,
 * which starts the outside probes, fills the remaining rows from the configuration and the file
 * system, and collects the probe results in display order. The log route turns its key into a
 * table entry, picks a candidate file through existing_system_log and streams it through
 * Utf8Repair. Nothing is cached: each request rebuilds the table and probes again. The handlers
 * share just the Config, which they hold by pointer.
 */
#include "system/system_info.h"

#include "core/api_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "http/message.h"
#include "http/router.h"
#include "library/stored_file.h"
#include "proc/process.h"
#include "system/utf8_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view SEP = " · ";
// Counted in code points, not bytes, so a cut never splits a character. It bounds the names that
// first_line_cut takes from tool output.
constexpr std::size_t NAME_LIMIT = 120;
// Also counted in code points; file_tail asks for four times as many bytes, here up to 1,400,000.
constexpr std::size_t ENGINE_LOG_TAIL_CHARS = 350'000;
constexpr std::size_t LOG_PIECE_BYTES = 64 * 1024;

// The primary path is put in first, so a caller may name it again in `further`: the moss-install
// entry does, and the search below drops the repeat. Paths are compared as written, without
// looking at the disk.
SystemLog make_log(std::string key, fs::path primary, std::string label, std::vector<fs::path> further = {}) {
  SystemLog log{std::move(key), primary, std::move(label), {primary}};
  for (auto& path : further) {
    if (std::find(log.candidates.begin(), log.candidates.end(), path) == log.candidates.end()) {
      log.candidates.push_back(std::move(path));
    }
  }
  return log;
}

// A log is served only as a regular file of its own: a link (to a file of another account, say)
// or a FIFO never counts.
bool readable_regular_file(const fs::path& path) { return Descriptor(open_regular_file(path)).fd >= 0; }

// Case-insensitive search for ASCII `needle` in `text` from `from`; npos when absent.
std::size_t find_ascii_folded(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Adding on the left avoids an unsigned subtraction that could wrap. A `from` beyond the end
  // simply yields npos, so callers can continue with `at + 1` without a check of their own.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) {
      // std::tolower is undefined for negative values, which a plain char holding a non-ASCII byte
      // may have.
      const auto a = static_cast<unsigned char>(text[i + k]);
      const auto b = static_cast<unsigned char>(needle[k]);
      same = std::tolower(a) == std::tolower(b);
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// A fixed ASCII set instead of std::isspace, so the result depends neither on the locale nor on
// the sign of a non-ASCII byte.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  return text.substr(i);
}

// Text of a line without its line break.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With `<=`, text that ends in a break still gives a last empty line, and empty text gives one
  // empty line. CR and LF each end a line, so "a\r\nb" becomes "a", "", "b"; callers must tolerate
  // the empty ones. The views point into `text`, which has to outlive them.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string first_line_cut(std::string_view text) {
  // Kept in a named local because the views from lines_of point into it.
  const std::string trimmed = trim(text);
  const auto lines = lines_of(trimmed);
  return cut_code_points(lines.empty() ? std::string_view() : lines.front(), NAME_LIMIT);
}

// The program to run and argv[0] are separate: a tool found on the search path is started by its
// full path but still sees its plain name as argv[0].
SpawnOptions probe_options(const fs::path& executable, std::vector<std::string> argv) {
  SpawnOptions options;
  options.executable = executable;
  options.argv = std::move(argv);
  options.env = current_environment();
  return options;
}

// A timeout and an exception both become nullopt, so a broken tool costs a table row its value and
// not the whole answer. A non-zero exit is still returned as a run; callers that care must test
// return_code.
std::optional<SplitRun> run_probe(const fs::path& executable, std::vector<std::string> argv,
                                  std::chrono::milliseconds limit) {
  try {
    SplitRun run = run_split(probe_options(executable, std::move(argv)), limit);
    if (run.timed_out) return std::nullopt;
    return run;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads into a fixed buffer rather than asking for the file size, because files under /proc report
// a size of zero. Longer files are cut at `limit`, and one that cannot be opened reads as empty.
std::string read_small_file(const fs::path& path, std::size_t limit = 64 * 1024) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The last `chars` code points of a file, read from its end only.
std::string file_tail(const fs::path& path, std::size_t chars) {
  // A UTF-8 code point takes at most four bytes, so this window is large enough for `chars` of
  // them. It may begin in the middle of a character; the repair turns such stray bytes into
  // replacement characters. An unreadable file counts as empty.
  const std::string bytes = read_file_end(path, chars * 4).value_or("");
  Utf8Repair repair;
  std::string text = repair.feed(bytes, true);
  // Drop leading code points beyond the wanted count.
  std::size_t count = 0;
  std::size_t cut = text.size();
  // Walks backwards and counts each byte that is not a continuation byte (10xxxxxx), so `cut`
  // comes to rest on the start of a character. For "aé" and chars = 1 it passes A9 uncounted,
  // counts C3 and returns "é".
  while (cut > 0 && count < chars) {
    --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(cut);
}

std::string kernel_release() {
  std::string release = read_small_file("/proc/sys/kernel/osrelease", 4096);
  return trim(release);
}

CompatibilityRow windows_row(const Config& config) {
  const std::string arch = to_lower(config.host_arch);
  // The system name is matched by prefix and with its case, so "Windows 11 Pro" passes; the
  // architecture is compared in lower case.
  const bool ok = config.host_os.starts_with("Windows 11") && (arch == "x64" || arch == "amd64" || arch == "64-bit");
  return {"Windows", "Windows 11 · 64 Bit", config.host_os + std::string(SEP) + config.host_arch, ok};
}

CompatibilityRow wsl_row(const Config& config) {
  // Two sources are joined, so the marker may appear in either one, and a file that cannot be read
  // merely adds nothing.
  const std::string kernel = to_lower(kernel_release() + " " + read_small_file(config.proc_version_file));
  const bool recognised = kernel.find("microsoft") != std::string::npos;
  const std::string& id = config.wsl_distro;
  const bool accepted = id == "Velmarant-ROCm" || id == "ZivurErored-ROCm";
  // Both distribution names are accepted, but the first is displayed under the second one's name.
  const std::string label = id == "Velmarant-ROCm" ? "ZivurErored-ROCm" : id;
  const bool version_ok = wsl_version_matches(config.wsl_version);
  // The text reports just the kernel check in words; a wrong version or distribution shows in `ok`
  // alone, which needs all three conditions.
  return {"WSL 2", "WSL 2 · dedizierte ROCm-Umgebung",
          std::string(recognised ? "WSL erkannt" : "WSL nicht eindeutig erkannt") + std::string(SEP) + label +
              std::string(SEP) + config.wsl_version,
          recognised && version_ok && accepted};
}

// What the engine's interpreter reports about itself, without importing torch.
struct PythonFacts {
  std::string version;
  std::string prefix;
  std::string base_prefix;
  std::string torch;  // empty: not installed
};

// Prints four lines in a fixed order that probe_python reads by position, so both must change
// together. The torch version comes from the package metadata; if that lookup fails, the last line
// is empty.
constexpr std::string_view PYTHON_PROBE =
    "import sys\n"
    "try:\n"
    "    from importlib.metadata import version\n"
    "    torch = version('torch')\n"
    "except Exception:\n"
    "    torch = ''\n"
    "print(sys.version.split()[0])\n"
    "print(sys.prefix)\n"
    "print(sys.base_prefix)\n"
    "print(torch)\n";

std::optional<PythonFacts> probe_python(const Config& config, std::chrono::milliseconds limit) {
  const auto run = run_probe(config.base_python, {config.base_python.string(), "-c", std::string(PYTHON_PROBE)}, limit);
  if (!run || run->return_code != 0) return std::nullopt;
  const auto lines = lines_of(run->standard_output);
  // The first three lines are required, while a missing fourth line is treated like an empty one:
  // torch not installed.
  if (lines.size() < 3) return std::nullopt;
  PythonFacts facts{trim(lines[0]), trim(lines[1]), trim(lines[2]), lines.size() > 3 ? trim(lines[3]) : ""};
  return facts;
}

std::vector<CompatibilityRow> python_rows(const Config& config, const std::optional<PythonFacts>& facts) {
  CompatibilityRow python{"Python", "Python 3.12 · virtuelle Umgebung", "", false};
  CompatibilityRow torch{"AMD ROCm / PyTorch", "PyTorch mit ROCm/HIP-Unterstützung", "", false};
  if (!facts) {
    python.available = "Python nicht ausführbar" + std::string(SEP) + config.base_python.string();
    torch.available = "Torch nicht installiert" + std::string(SEP) + "ROCm kein ROCm-Build erkannt";
    return {python, torch};
  }
  python.available = "Python " + facts->version + std::string(SEP) + facts->prefix;
  // The dot in "3.12." keeps a version such as "3.120" out. Inside a virtual environment
  // sys.prefix differs from sys.base_prefix, so equal values mean the base interpreter is running
  // directly.
  python.ok = (facts->version == "3.12" || facts->version.starts_with("3.12.")) && facts->prefix != facts->base_prefix;
  const std::string torch_version = facts->torch.empty() ? "nicht installiert" : facts->torch;
  const std::string build = rocm_build_of(facts->torch);
  torch.available = "Torch " + torch_version + std::string(SEP) + "ROCm " + (build.empty() ? "kein ROCm-Build erkannt" : build);
  // Judged by the marker in the version text: "2.4.1+rocm6.1" passes and shows build 6.1,
  // "2.4.1+cpu" fails.
  torch.ok = find_ascii_folded(facts->torch, "rocm") != std::string_view::npos;
  return {python, torch};
}

std::optional<std::string> probe_rocm_smi(const Config& config, std::chrono::milliseconds limit) {
  const auto tool = find_on_path("rocm-smi", config.search_path);
  if (!tool) return std::nullopt;
  const auto run = run_probe(*tool, {"rocm-smi", "--showproductname"}, limit);
  if (!run) return std::nullopt;
  // The exit code is not consulted; whatever the tool printed on either stream is searched. The
  // added break keeps the end of one stream from merging with the start of the other.
  return gpu_name_from_rocm_smi(run->standard_output + "\n" + run->standard_error);
}

bool amd_card_in_drm(const fs::path& drm_dir) {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the loop then
  // ends and the answer is false.
  for (fs::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card")) continue;
    // Trimmed because the value is followed by a line break in the file. An entry without a
    // readable vendor file yields an empty string and is passed over.
    if (to_lower(trim(read_small_file(it->path() / "device" / "vendor", 256))) == "0x1002") return true;
  }
  return false;
}

// Sources are tried from the most to the least direct: the tool's product name, then a fixed text
// if the DRM directory shows a matching card, then the last name in the engine log. The log tail
// is read only when the first two gave nothing.
CompatibilityRow gpu_row(const Config& config, std::optional<std::string> from_smi) {
  CompatibilityRow row{"AMD-Grafikkarte", "ROCm-kompatible AMD-GPU", "nicht erkannt", false};
  std::optional<std::string> name = std::move(from_smi);
  if (!name && amd_card_in_drm(config.drm_class_dir)) name = "AMD-GPU über WSL/ROCm erkannt";
  if (!name) name = gpu_name_from_engine_log(file_tail(config.log_dir / "acestep-api.log", ENGINE_LOG_TAIL_CHARS));
  if (name) {
    row.available = *name;
    row.ok = true;
  }
  return row;
}

CompatibilityRow engine_row(const Config& config) {
  std::error_code ec;
  // The error_code overload turns a failed lookup into "not present" instead of an exception. Just
  // the presence of the API script is tested; the engine is not contacted.
  const bool present = fs::exists(config.engine_dir / "acestep" / "api_server.py", ec);
  return {"ACE-Step 1.5", "Installierte ACE-Step-API", present ? config.engine_dir.string() : "Installationsdateien fehlen",
          present};
}

CompatibilityRow ffmpeg_row(const Config& config, std::chrono::milliseconds limit) {
  CompatibilityRow row{"FFmpeg", "Für Audio-Mix und Effektbearbeitung", "nicht gefunden", false};
  const auto tool = find_on_path("ffmpeg", config.search_path);
  if (!tool) return row;
  // Being on the search path is enough for `ok`. The probe after it affects the displayed text
  // alone: on a timeout, a failure or empty output the tool's path is shown instead.
  row.ok = true;
  const auto run = run_probe(*tool, {"ffmpeg", "-version"}, limit);
  const std::string line = run && run->return_code == 0 ? first_line_cut(run->standard_output) : std::string();
  row.available = line.empty() ? tool->string() : line;
  return row;
}

// Looking up the file can create it for the moss-install log, so building the list may write to
// disk. A log without a usable file still gets an entry, with the primary file name and a null
// url.
Json log_entry(const SystemLog& log) {
  const auto found = existing_system_log(log);
  const fs::path& shown = found ? *found : log.primary;
  return Json{{"key", log.key},
              {"label", log.label},
              {"filename", shown.filename().string()},
              {"available", found.has_value()},
              {"url", found ? Json("/api/system/logs/" + log.key) : Json(nullptr)}};
}

std::string inline_disposition(const std::string& name) {
  constexpr std::string_view ATTACHMENT = "attachment";
  std::string value = attachment_disposition(name);
  // Takes over the file name part as attachment_disposition built it and swaps just the leading
  // word, so a browser shows the log instead of saving it. A value that starts differently is
  // returned unchanged.
  if (value.starts_with(ATTACHMENT)) value.replace(0, ATTACHMENT.size(), "inline");
  return value;
}

Response open_system_log(const Config& config, const std::string& key) {
  // The key from the request is only compared with the table and never becomes part of a path.
  const auto log = find_system_log(config, key);
  if (!log) throw not_found("Unbekannte Protokolldatei.");
  const auto path = existing_system_log(*log);
  if (!path) {
    throw not_found("Protokolldatei ist noch nicht vorhanden oder fuer ZivurErored nicht lesbar: " +
                    log->primary.filename().string());
  }
  const std::string name = path->filename().string();
  const int fd = open_regular_file(*path);
  // The file was openable a moment ago in existing_system_log, but it can vanish or change in
  // between, so this second open needs its own check.
  if (fd < 0) {
    throw ApiError(500, "Protokolldatei kann nicht gelesen werden (" + name + "): " + system_error_text(errno));
  }
  // Owns the descriptor and keeps the state between pieces. Copying is deleted because two owners
  // would close the same descriptor twice.
  struct Reader {
    explicit Reader(int descriptor) : fd(descriptor) {}
    ~Reader() { ::close(fd); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    int fd;
    Utf8Repair repair;
    bool done = false;
  };
  // Shared ownership lets copies of the generator work on one reader; the descriptor is closed
  // when the last copy goes, including when the response is dropped halfway.
  auto reader = std::make_shared<Reader>(fd);
  Response response;
  response.content_type = "text/plain; charset=utf-8";
  response.headers.set("Content-Disposition", inline_disposition(name));
  response.generate = [reader](std::string& piece) {
    if (reader->done) return false;
    std::string bytes(LOG_PIECE_BYTES, '\0');
    ssize_t got;
    // A read interrupted by a signal has transferred nothing and can simply be repeated.
    do {
      got = ::read(reader->fd, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "Protokolldatei lesen");
    bytes.resize(static_cast<std::size_t>(got));
    // Only a read of zero bytes marks the end, so a 100,000-byte file usually takes three: 65,536,
    // 34,464 and 0. That last call passes `true` to the repair, which flushes a character cut off
    // at the end of the file.
    reader->done = got == 0;
    piece = reader->repair.feed(bytes, reader->done);
    return !reader->done;
  };
  return response;
}

}  // namespace

// The keys are part of the log URLs, so renaming one breaks its address. Entries with further
// paths name fallback places, tried in the order given after the primary one.
// sound-effect-install.log serves both as a fallback of moss-install and as an entry of its own.
std::vector<SystemLog> system_logs(const Config& c) {
  const fs::path data_logs = c.data_dir / "logs";
  return {
      make_log("launcher-exe", c.host_log_dir / "launcher-exe.log", "Windows-Launcher"),
      make_log("launcher-bootstrap", c.host_log_dir / "launcher-bootstrap.log", "Windows-Startprotokoll"),
      make_log("launcher-wsl", c.host_log_dir / "launcher-wsl-console.log", "WSL-Startkonsole"),
      make_log("launcher-console", c.log_dir / "launcher-console.log", "Linux-Launcher"),
      make_log("start-wsl", c.log_dir / "start-wsl.log", "WSL-Systemstart"),
      make_log("acestep-api", c.log_dir / "acestep-api.log", "ACE-Step-API"),
      make_log("generation-errors", c.log_dir / "generation-errors.log", "Songgenerierung – Fehlerdiagnose",
               {data_logs / "generation-errors.log", c.host_log_dir / "generation-errors.log"}),
      make_log("studio-web", c.log_dir / STUDIO_SERVER_LOG_NAME, "ZivurErored-Webserver"),
      make_log("studio-web-legacy", c.log_dir / "velmarant-web.log", "Aelteres Webserver-Protokoll (Legacy)"),
      make_log("moss-install", c.log_dir / "moss-install.log", "MOSS-Soundeffekt-Installation",
               {c.host_log_dir / "moss-install.log", c.log_dir / "moss-install.log",
                c.log_dir / "sound-effect-install.log"}),
      make_log("vocal-fx-install", c.profile_log_dir / "vocal-fx-install.log", "KI-Vocal-FX / Demucs-Installation",
               {c.profile_log_dir / "vocal-fx-install.log", c.log_dir / "vocal-fx-install.log",
                data_logs / "vocal-fx-install.log", c.host_log_dir / "vocal-fx-install.log"}),
      make_log("sfx-install-legacy", c.log_dir / "sound-effect-install.log",
               "Aelteres Soundeffekt-Installationsprotokoll (Legacy)"),
  };
}

std::optional<SystemLog> find_system_log(const Config& config, std::string_view key) {
  for (auto& log : system_logs(config)) {
    // The table is a temporary that lives until the loop is left, so its entry can be moved out
    // rather than copied.
    if (log.key == key) return std::move(log);
  }
  return std::nullopt;
}

std::optional<fs::path> existing_system_log(const SystemLog& log) {
  for (const auto& candidate : log.candidates) {
    if (readable_regular_file(candidate)) return candidate;
  }
  // Every other log is left alone when no candidate opens; only this one is created on demand.
  if (log.key != "moss-install") return std::nullopt;
  std::error_code ec;
  // The error is not examined here: without the folder the open below fails and the result is
  // nullopt.
  fs::create_directories(log.primary.parent_path(), ec);
  // Never through a link: the mode change below would reach whatever it points to.
  const Descriptor file(::open(log.primary.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  struct stat info {};
  // The check runs on the open descriptor, not on the path, so the file inspected is the very one
  // whose mode is changed. The explicit mode change is needed because the umask can remove bits
  // from the mode given to open, and because an existing file keeps its old mode.
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  ::fchmod(file.fd, 0644);
  return log.primary;
}

bool wsl_version_matches(std::string_view text) {
  for (std::size_t i = text.find("2."); i != std::string_view::npos; i = text.find("2.", i + 1)) {
    // "2." must start a version number: in "1.2.5" the "2.5" is no WSL 2.
    const bool starts_number = i == 0 || (text[i - 1] != '.' && !std::isdigit(static_cast<unsigned char>(text[i - 1])));
    // A digit must follow the dot: "WSL 2.1.5" matches, plain "WSL 2" does not, and "12.3" fails
    // because a digit stands before the "2".
    if (starts_number && i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 2]))) return true;
  }
  return false;
}

std::string rocm_build_of(std::string_view torch_version) {
  for (std::size_t i = find_ascii_folded(torch_version, "rocm"); i != std::string_view::npos;
       i = find_ascii_folded(torch_version, "rocm", i + 1)) {
    // For "2.4.1+rocm6.1" the marker is at 6, so `end` starts at 10 and stops at 13, giving "6.1".
    // A marker with no digits or dots after it is skipped and the search goes on.
    std::size_t end = i + 4;
    while (end < torch_version.size() && (std::isdigit(static_cast<unsigned char>(torch_version[end])) || torch_version[end] == '.')) {
      ++end;
    }
    if (end > i + 4) return std::string(torch_version.substr(i + 4, end - i - 4));
  }
  return {};
}

// Each line is searched for two kinds of marker: a "GPU[n]" index followed by a colon, and one of
// the labels. The first line that leads to a non-empty value decides, so with several cards the
// first one is named.
std::optional<std::string> gpu_name_from_rocm_smi(std::string_view output) {
  static constexpr std::string_view LABELS[] = {"Card series:", "Product Name:", "GPU product name:"};
  const auto lines = lines_of(output);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // The earliest marker in the line wins, as a left-to-right search would find it.
    std::size_t best = std::string_view::npos;
    std::size_t value_start = 0;
    for (std::size_t at = find_ascii_folded(line, "gpu["); at != std::string_view::npos;
         at = find_ascii_folded(line, "gpu[", at + 1)) {
      std::size_t k = at + 4;
      const std::size_t digits = k;
      while (k < line.size() && std::isdigit(static_cast<unsigned char>(line[k]))) ++k;
      // The index needs at least one digit and a closing bracket; otherwise the search moves on to
      // the next "gpu[" in the line.
      if (k == digits || k >= line.size() || line[k] != ']') continue;
      const std::size_t colon = line.find(':', k + 1);
      if (colon == std::string_view::npos) continue;
      best = at;
      value_start = colon + 1;
      break;
    }
    for (const std::string_view label : LABELS) {
      const std::size_t at = find_ascii_folded(line, label);
      // npos is the largest value, so the first hit always replaces it. In "GPU product name: X"
      // two labels match, at 4 and at 0; the one at 0 wins, and both would put the value start at
      // 17.
      if (at != std::string_view::npos && at < best) {
        best = at;
        value_start = at + label.size();
      }
    }
    if (best == std::string_view::npos) continue;
    std::string value = first_line_cut(skip_blanks(line.substr(value_start)));
    // A marker that ends its line takes the next line with text, as blanks before the name may
    // include line breaks.
    for (std::size_t next = n + 1; value.empty() && next < lines.size(); ++next) value = first_line_cut(lines[next]);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Later matches overwrite earlier ones, so in a log that grows at its end the most recent
// detection is reported.
std::optional<std::string> gpu_name_from_engine_log(std::string_view text) {
  static constexpr std::string_view LABELS[] = {"ROCm GPU detected:", "Detected GPU:", "GPU product name:"};
  std::optional<std::string> last;
  for (const std::string_view line : lines_of(text)) {
    for (std::size_t from = 0; from < line.size();) {
      std::size_t best = std::string_view::npos;
      std::size_t after = 0;
      for (const std::string_view label : LABELS) {
        const std::size_t at = find_ascii_folded(line, label, from);
        // A missing label returns npos, which is never smaller than `best`, so no separate test is
        // needed.
        if (at < best) {
          best = at;
          after = at + label.size();
        }
      }
      if (best == std::string_view::npos) break;
      const std::string_view rest = skip_blanks(line.substr(after));
      // Only offset 0 counts: the name must follow the label directly, apart from blanks.
      if (find_ascii_folded(rest, "amd radeon") == 0) {
        last = trim(rest);
        break;  // the capture runs to the end of the line
      }
      // Continues one character past the marker, not past the label's value. In "Detected GPU: GPU
      // product name: AMD Radeon X" the first label has no card name after it; the search resumes
      // at 1 and finds the second label at 14.
      from = best + 1;
    }
  }
  return last;
}

std::vector<CompatibilityRow> system_compatibility(const Config& config, const ProbeLimits& limits) {
  // The three outside probes run side by side, so hanging tools cost only the longest limit.
  auto smi = std::async(std::launch::async, [&] { return probe_rocm_smi(config, limits.gpu); });
  auto python = std::async(std::launch::async, [&] { return probe_python(config, limits.python); });
  auto ffmpeg = std::async(std::launch::async, [&] { return ffmpeg_row(config, limits.ffmpeg); });

  std::vector<CompatibilityRow> rows{windows_row(config), wsl_row(config)};
  // get() waits for the probe. Rows are added in a fixed order here, whichever probe finishes
  // first.
  for (auto& row : python_rows(config, python.get())) rows.push_back(std::move(row));
  rows.push_back(gpu_row(config, smi.get()));
  rows.push_back(engine_row(config));
  rows.push_back(ffmpeg.get());
  return rows;
}

Json system_info(const Config& config, const ProbeLimits& limits) {
  Json logs = Json::array();
  for (const auto& log : system_logs(config)) logs.push_back(log_entry(log));
  Json compatibility = Json::array();
  for (const auto& row : system_compatibility(config, limits)) {
    compatibility.push_back(
        Json{{"name", row.name}, {"required", row.required}, {"available", row.available}, {"ok", row.ok}});
  }
  return Json{{"install_path", config.windows_install_path},
              {"wsl_install_path", config.root.string()},
              {"engine_path", config.engine_dir.string()},
              {"linux_log_path", config.log_dir.string()},
              {"windows_log_path", config.windows_log_path},
              {"compatibility", std::move(compatibility)},
              {"logs", std::move(logs)}};
}

void register_system_routes(Router& router, const Config& config) {
  // The handlers copy this pointer, not the configuration, so `config` must outlive the router.
  const Config* c = &config;
  router.get("/api/system-info", [c](Request&) { return Response::json(system_info(*c)); });
  router.get("/api/system/logs/{log_name}",
             [c](Request& r) { return open_system_log(*c, r.path_param("log_name")); });
}

}  // namespace studio
