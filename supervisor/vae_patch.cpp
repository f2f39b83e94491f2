#include "vae_patch.h"

#include "core/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace supervisor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHUNK_LINE = "chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string patch_vae_text(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);

    std::size_t indent = 0;
    while (indent < line.size() && is_blank(line[indent])) ++indent;
    std::string_view rest = line.substr(indent);
    while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
    if (rest == CHUNK_LINE) {
      const std::string pad(line.substr(0, indent));
      const std::string eol = crlf ? "\r\n" : "\n";
      std::string patched(text.substr(0, start));
      patched += pad + "# " + std::string(VAE_PATCH_MARKER) + eol;
      patched += pad + "if getattr(torch.version, \"hip\", None):" + eol;
      patched += pad + "    chunk_size = 48000 * 10" + eol;
      patched += pad + "else:" + eol;
      patched += pad + "    " + std::string(CHUNK_LINE);
      patched += text.substr(start + line.size());  // the original line end and everything after it
      return patched;
    }
    if (last) break;
    start = end + 1;
  }
  return {};
}

PatchResult patch_acestep_rocm_vae_chunking(const fs::path& engine_dir) {
  const fs::path target = engine_dir / "acestep" / "core" / "generation" / "handler" / "vae_encode.py";
  std::error_code error;
  if (!fs::exists(target, error)) {
    return {false, "WARNUNG: VAE-Chunk-Patch nicht moeglich; Datei fehlt: " + target.string()};
  }
  std::ifstream in(target, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad()) {
    return {false, "WARNUNG: VAE-Chunk-Patch konnte nicht gelesen werden: " + std::string(std::strerror(errno)) + ": " +
                       target.string()};
  }
  if (text.find(VAE_PATCH_MARKER) != std::string::npos) {
    return {true, "ROCm-VAE-Chunking ist bereits auf 10 Sekunden gesetzt."};
  }
  const std::string patched = patch_vae_text(text);
  if (patched.empty()) {
    return {false, "WARNUNG: Unbekannte ACE-Step-VAE-Version; Standard-Chunking bleibt unveraendert."};
  }
  try {
    struct stat info {};
    const unsigned mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    fs::path backup = target;
    backup += ".zivurerored.bak";
    if (!fs::exists(backup, error)) studio::write_file_atomically(backup, text, mode);
    // A crash half-way through must never leave the engine with a broken source file.
    studio::write_file_atomically(target, patched, mode);
  } catch (const std::exception& failure) {
    return {false, std::string("WARNUNG: ROCm-VAE-Chunking konnte nicht angewendet werden: ") + failure.what()};
  }
  return {true, "ROCm-VAE-Chunking aktiviert: 10-Sekunden-Bloecke mit ACE-Step-Standard-Ueberlappung."};
}

}  // namespace supervisor
