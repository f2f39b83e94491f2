"""The engine source extractor and the training checkpoint installer.

Archives are made here with zipfile; ACE-Step's model downloader is replaced by a stand-in
package put on the interpreter's path, which records its call and does what the test asks.
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest
import zipfile
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
EXTRACTOR = os.path.join(TOOLS, "extract_acestep")
INSTALLER = os.path.join(TOOLS, "ensure_training_checkpoint")


def load_tool(name):
    path = os.path.join(TOOLS, name)
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


extractor = load_tool("extract_acestep")

REQUIRED = extractor.REQUIRED_FILES
EXTRA = ("README.md", "acestep/__init__.py", "acestep/training_v2/cli/args.py")


def project_members(prefix="", marker="new"):
    """A complete project: the nine required files plus a few more, all non-empty."""
    return [(prefix + name, ("%s %s\n" % (marker, name)).encode()) for name in REQUIRED + EXTRA]


def write_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as archive:
        for entry in members:
            name, data = entry[0], entry[1]
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            if len(entry) > 2:
                info.external_attr = entry[2] << 16
            archive.writestr(info, data)


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def tree(folder):
    """Every file below folder with its content, for comparing a folder before and after."""
    result = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                result[os.path.relpath(path, folder)] = handle.read()
    return result


class ExtractorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.archive = os.path.join(self.tmp.name, "acestep.zip")
        self.engine = os.path.join(self.tmp.name, "engine")
        self.final = os.path.join(self.engine, "ACE-Step-1.5")

    def run_tool(self, *args):
        arguments = list(args) or [self.archive, self.engine, self.final]
        return subprocess.run([sys.executable, EXTRACTOR] + arguments,
                              capture_output=True, text=True, check=False)

    def make_incomplete_final(self, marker="old"):
        os.makedirs(os.path.join(self.final, "acestep"))
        with open(os.path.join(self.final, "acestep", "handler.py"), "w", encoding="utf-8") as f:
            f.write(marker + " local work\n")

    def assert_no_staging_left(self):
        leftovers = [n for n in os.listdir(self.engine) if n.startswith(extractor.STAGE_PREFIX)]
        self.assertEqual(leftovers, [])

    def test_project_root_is_found_whatever_the_archive_calls_it(self):
        deeper = [("x/y/" + name, b"deeper copy\n") for name in REQUIRED]
        cases = [
            # (members, prefix named in the output)
            (project_members("./some-fork-main/"), "some-fork-main"),
            (project_members("././repo/"), "repo"),
            (project_members(""), "(Archivwurzel)"),
            # Backslashes as written by Windows tools.
            ([(n.replace("/", "\\"), d) for n, d in project_members("Win\\")], "Win"),
            # Two candidate roots: the one with fewer parts wins.
            (deeper + project_members("top/"), "top"),
            # Equal depth: the case-folded lexical order decides.
            (project_members("b/", "second") + project_members("A/"), "A"),
        ]
        for members, prefix in cases:
            with self.subTest(prefix=prefix):
                write_zip(self.archive, members)
                result = self.run_tool()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [
                    "ACE-Step erfolgreich installiert: " + self.final,
                    "Projektwurzel im Archiv: " + prefix,
                    "Entpackte Dateien: %d" % (len(REQUIRED) + len(EXTRA)),
                    "Prüfungen: 9 erforderliche ACE-Step-Dateien OK",
                ])
                self.assertEqual(read(os.path.join(self.final, "acestep", "handler.py")),
                                 "new acestep/handler.py\n")
                self.assertTrue(os.path.isfile(
                    os.path.join(self.final, "acestep", "training_v2", "cli", "args.py")))
                self.assert_no_staging_left()
                subprocess.run(["rm", "-rf", self.final], check=True)

    def test_refused_archives_leave_the_engine_folder_as_it_was(self):
        good = project_members("proj/")
        cases = [
            ("climbing out", good + [("proj/acestep/../../evil.py", b"x")],
             "ExtractionError: Unsicherer Pfad im ZIP-Archiv: acestep/../../evil.py"),
            ("absolute", good + [("/etc/evil.conf", b"x")],
             "ExtractionError: Absoluter Pfad im ZIP-Archiv wird nicht akzeptiert: /etc/evil.conf"),
            ("absolute with backslashes", good + [("\\etc\\evil.conf", b"x")],
             "ExtractionError: Absoluter Pfad im ZIP-Archiv wird nicht akzeptiert: /etc/evil.conf"),
            ("drive", good + [("proj/C:/Windows/evil.dll", b"x")],
             "ExtractionError: Absoluter Laufwerkspfad im ZIP-Archiv: C:/Windows/evil.dll"),
            ("empty part", good + [("proj/acestep//evil.py", b"x")],
             "ExtractionError: Unsicherer Pfad im ZIP-Archiv: acestep//evil.py"),
            ("symbolic link", good + [("proj/acestep/link.py", b"/etc/passwd", 0o120777)],
             "ExtractionError: Symbolischer Link im ZIP-Archiv wird nicht akzeptiert: "
             "proj/acestep/link.py"),
            ("required file empty", [(n, b"" if n == "proj/pyproject.toml" else d) for n, d in good],
             "ExtractionError: Nach dem Entpacken fehlen oder sind leer: pyproject.toml"),
            ("too few files", project_members("proj/")[:len(REQUIRED)],
             "ExtractionError: Unerwartet wenige Quelldateien entpackt (9); "
             "Zielordner wird nicht ersetzt."),
        ]
        for label, members, message in cases:
            with self.subTest(label):
                self.make_incomplete_final()
                before = tree(self.final)
                write_zip(self.archive, members)
                result = self.run_tool()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "ACE-Step-Entpackfehler: " + message + "\n")
                self.assertEqual(tree(self.final), before)
                self.assertEqual(sorted(os.listdir(self.engine)), ["ACE-Step-1.5"])
                subprocess.run(["rm", "-rf", self.final], check=True)

    def test_archives_unpacking_to_too_much_are_refused_before_the_engine_folder_is_touched(self):
        # Honest sizes: zeros just over the limit, about a megabyte on disk. Refused from the
        # declared sizes, before the CRC check would inflate them.
        write_zip(self.archive, project_members("proj/"))
        with zipfile.ZipFile(self.archive, "a", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
            with archive.open("proj/assets/zeros.bin", "w") as member:
                chunk = bytes(extractor.COPY_CHUNK)
                for _ in range(extractor.MAX_UNPACKED_BYTES // len(chunk) + 1):
                    member.write(chunk)
        self.make_incomplete_final()
        before = tree(self.final)
        result = self.run_tool()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, (
            "ACE-Step-Entpackfehler: ExtractionError: ZIP-Archiv ist entpackt zu groß (%d Bytes, "
            "höchstens %d Bytes erlaubt); Zielordner wird nicht ersetzt.\n") % (
                sum(len(data) for _, data in project_members("proj/"))
                + extractor.MAX_UNPACKED_BYTES + extractor.COPY_CHUNK, extractor.MAX_UNPACKED_BYTES))
        self.assertEqual(tree(self.final), before)
        self.assertEqual(os.listdir(self.engine), ["ACE-Step-1.5"])

        # A lying declared size. Python's zipfile stops every member at its declared size (and
        # then fails its CRC), so a reader that yields more than declared stands in for a lie
        # that gets through.
        write_zip(self.archive, project_members("proj/"))
        real_open = zipfile.ZipFile.open

        def lying_open(archive, member, *args, **kwargs):
            with real_open(archive, member, *args, **kwargs) as stream:
                data = stream.read()
            if getattr(member, "filename", member) == "proj/acestep/handler.py":
                data += bytes(extractor.COPY_CHUNK)
            return io.BytesIO(data)

        with mock.patch.object(extractor.zipfile.ZipFile, "open", lying_open), \
                contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaises(extractor.ExtractionError) as refused:
                extractor.extract_archive(self.archive, self.engine, self.final)
        self.assertEqual(str(refused.exception), (
            "ZIP-Eintrag ist entpackt größer als angegeben (%d Bytes): proj/acestep/handler.py; "
            "Zielordner wird nicht ersetzt.") % len("new acestep/handler.py\n"))
        self.assertEqual(tree(self.final), before)
        self.assertEqual(os.listdir(self.engine), ["ACE-Step-1.5"])

    def test_archive_without_a_project_root_lists_what_it_saw(self):
        members = [("a/acestep/api_server.py", b"x"), ("b/requirements-rocm.txt", b"x")]
        members += [("a/other%d.py" % i, b"x") for i in range(10)]
        write_zip(self.archive, members)
        result = self.run_tool()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, (
            "ACE-Step-Entpackfehler: ExtractionError: Das Archiv enthält nicht beide Dateien am "
            "selben Projektpfad: acestep/api_server.py und requirements-rocm.txt. Erkannte Kandidaten:\n"
            "  a/acestep/api_server.py\n  b/requirements-rocm.txt\n"))
        write_zip(self.archive, [("readme.txt", b"x")])
        result = self.run_tool()
        self.assertTrue(result.stderr.endswith(
            "Erkannte Kandidaten:\n  (keine passenden Einträge gefunden)\n"), result.stderr)

    def test_damaged_member_is_found_before_anything_is_written(self):
        members = project_members("proj/")
        write_zip(self.archive, members, zipfile.ZIP_STORED)
        with open(self.archive, "rb") as handle:
            data = bytearray(handle.read())
        offset = data.index(b"new acestep/inference.py")
        data[offset] ^= 0x20
        with open(self.archive, "wb") as handle:
            handle.write(bytes(data))
        result = self.run_tool()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "ACE-Step-Entpackfehler: ExtractionError: ZIP-Prüfung "
                                        "fehlgeschlagen; beschädigter Eintrag: proj/acestep/inference.py\n")
        self.assertEqual(os.listdir(self.engine), [])

    def test_complete_engine_folder_is_never_replaced(self):
        write_zip(self.archive, project_members("proj/"))
        self.assertEqual(self.run_tool().returncode, 0)
        with open(os.path.join(self.final, "acestep", "handler.py"), "w", encoding="utf-8") as f:
            f.write("local change\n")
        before = tree(self.final)
        result = self.run_tool()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         "ACE-Step ist bereits vollständig vorhanden: " + self.final + "\n")
        self.assertEqual(tree(self.final), before)
        self.assertEqual(os.listdir(self.engine), ["ACE-Step-1.5"])

    def test_incomplete_folders_are_kept_as_backups(self):
        write_zip(self.archive, project_members("proj/"))
        self.make_incomplete_final("first")
        result = self.run_tool()
        self.assertEqual(result.returncode, 0, result.stderr)
        first_backup = self.final + ".incomplete-backup"
        self.assertIn("Unvollständiger bisheriger Ordner wurde gesichert: " + first_backup,
                      result.stdout)
        self.assertTrue(result.stdout.endswith("Sicherung des alten Ordners: " + first_backup + "\n"))
        self.assertEqual(read(os.path.join(first_backup, "acestep", "handler.py")), "first local work\n")

        # The plain backup name and the timestamped one are both taken.
        subprocess.run(["rm", "-rf", self.final], check=True)
        self.make_incomplete_final("second")
        os.mkdir(self.final + ".incomplete-backup-20260102-030405")
        with mock.patch.object(extractor, "backup_timestamp", return_value="20260102-030405"), \
                contextlib.redirect_stdout(io.StringIO()) as out:
            extractor.extract_archive(self.archive, self.engine, self.final)
        second_backup = self.final + ".incomplete-backup-20260102-030405-1"
        self.assertIn("Sicherung des alten Ordners: " + second_backup, out.getvalue())
        self.assertEqual(read(os.path.join(second_backup, "acestep", "handler.py")), "second local work\n")
        self.assertEqual(read(os.path.join(first_backup, "acestep", "handler.py")), "first local work\n")

        # Without a stubbed clock the backup name carries the current time.
        subprocess.run(["rm", "-rf", self.final], check=True)
        self.make_incomplete_final("third")
        result = self.run_tool()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"Sicherung des alten Ordners: " + re.escape(
            first_backup) + r"-\d{8}-\d{6}\n")

    def test_failure_after_the_backup_puts_the_old_folder_back(self):
        write_zip(self.archive, project_members("proj/"))
        self.make_incomplete_final()
        before = tree(self.final)
        real_rename = os.rename

        def failing_rename(source, target):
            if target == self.final and source.endswith("project"):
                raise OSError("Gerät ist voll")
            real_rename(source, target)

        with mock.patch.object(extractor.os, "rename", side_effect=failing_rename), \
                contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaises(OSError):
                extractor.extract_archive(self.archive, self.engine, self.final)
        self.assertEqual(tree(self.final), before)
        self.assertEqual(os.listdir(self.engine), ["ACE-Step-1.5"])

    def test_arguments(self):
        self.assertEqual(self.run_tool(self.archive).returncode, 2)
        result = self.run_tool(os.path.join(self.tmp.name, "missing.zip"), self.engine, self.final)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "ACE-Step-Entpackfehler: FileNotFoundError: Archiv nicht "
                                        "gefunden: " + os.path.join(self.tmp.name, "missing.zip") + "\n")


STANDIN_DOWNLOADER = textwrap.dedent("""
    import json
    import os

    def download_submodel(model_name, checkpoints_dir=None, force=False, token=None,
                          prefer_source=None):
        mode = os.environ["STANDIN_DOWNLOAD_MODE"]
        with open(os.environ["STANDIN_DOWNLOAD_RECORD"], "w") as record:
            json.dump({"model_name": model_name, "checkpoints_dir": str(checkpoints_dir),
                       "force": force, "prefer_source": prefer_source}, record)
        if mode == "raise":
            raise ConnectionError("keine Verbindung")
        if mode == "report-failure":
            return False, "all sources failed"
        folder = os.path.join(str(checkpoints_dir), model_name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as config:
            config.write("{}")
        if mode == "complete":
            with open(os.path.join(folder, "model.safetensors"), "wb") as weights:
                weights.write(b"weights")
        return True, "downloaded " + model_name
""")


class CheckpointInstallerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.engine = os.path.join(self.tmp.name, "engine")
        os.makedirs(os.path.join(self.engine, "acestep"))
        for name, text in (("__init__.py", ""), ("model_downloader.py", STANDIN_DOWNLOADER)):
            with open(os.path.join(self.engine, "acestep", name), "w", encoding="utf-8") as f:
                f.write(text)
        self.checkpoints = os.path.join(self.tmp.name, "checkpoints")
        self.model = os.path.join(self.checkpoints, "acestep-v15-sft")
        self.record = os.path.join(self.tmp.name, "call.json")

    def run_tool(self, mode, *args, cwd=None):
        environment = dict(os.environ, STANDIN_DOWNLOAD_MODE=mode, STANDIN_DOWNLOAD_RECORD=self.record)
        environment.pop("PYTHONPATH", None)
        arguments = list(args) or ["--variant", "sft", "--checkpoint-dir", self.checkpoints]
        # The server starts the installer in the engine directory.
        return subprocess.run([sys.executable, INSTALLER] + arguments, cwd=cwd or self.engine,
                              env=environment, capture_output=True, text=True, check=False)

    def test_download_outcomes(self):
        cases = [
            ("complete", 0, "", "SFT-Modell erfolgreich installiert und verifiziert: %s\n"),
            ("raise", 11, "Download fehlgeschlagen: ConnectionError: keine Verbindung\n", None),
            ("report-failure", 12, "ACE-Step meldet einen fehlgeschlagenen SFT-Download.\n", None),
            ("config-only", 13, "Download wurde beendet, aber config.json und gueltige "
                                "Modellgewichte fehlen in %s.\n", None),
        ]
        for mode, status, stderr, last_line in cases:
            with self.subTest(mode):
                subprocess.run(["rm", "-rf", self.checkpoints], check=True)
                result = self.run_tool(mode)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr, stderr.replace("%s", self.model))
                self.assertTrue(result.stdout.startswith(
                    "ACE-Step-Modell: acestep-v15-sft\nCheckpoint-Ordner: %s\n"
                    "Das SFT-Modell fehlt oder ist unvollstaendig." % self.model), result.stdout)
                if last_line:
                    self.assertTrue(result.stdout.endswith(
                        "downloaded acestep-v15-sft\n" + last_line % self.model), result.stdout)
                with open(self.record, encoding="utf-8") as record:
                    self.assertEqual(json.load(record), {
                        "model_name": "acestep-v15-sft", "checkpoints_dir": self.checkpoints,
                        "force": True, "prefer_source": None})

    def test_present_checkpoint_needs_no_downloader(self):
        os.makedirs(self.model)
        with open(os.path.join(self.model, "config.json"), "w", encoding="utf-8") as config:
            config.write("{}")
        with open(os.path.join(self.model, "shard-00001.bin"), "wb") as weights:
            weights.write(b"w")
        # Started outside the engine directory, a download would fail with exit status 10.
        result = self.run_tool("raise", cwd=self.tmp.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(
            "Das vollstaendige Modell ist bereits installiert; kein Download erforderlich.\n"))
        self.assertFalse(os.path.exists(self.record))

    def test_missing_downloader(self):
        result = self.run_tool("complete", cwd=self.tmp.name)
        self.assertEqual(result.returncode, 10)
        self.assertRegex(result.stderr, r"^ACE-Step-Modell-Downloader kann nicht geladen werden: "
                                        r"ModuleNotFoundError: No module named 'acestep'\n$")

    def test_checkpoint_detection(self):
        installer = load_tool("ensure_training_checkpoint")
        cases = [
            ({"config.json": b"{}", "model.safetensors": b"w"}, True),
            ({"config.json": b"{}"}, False),
            ({"config.json": b"{}", "model.safetensors": b""}, False),
            ({"config.json": b"", "model.safetensors": b"w"}, False),
            ({"config.json": b"{}", "diffusion_pytorch_model.bin.index.json": b"{}"}, True),
            ({"config.json": b"{}", "part-1.safetensors": b"w"}, True),
            ({"config.json": b"{}", "notes.txt": b"w"}, False),
        ]
        for index, (files, expected) in enumerate(cases):
            with self.subTest(files=sorted(files)):
                folder = os.path.join(self.tmp.name, "case%d" % index)
                os.makedirs(folder)
                for name, data in files.items():
                    with open(os.path.join(folder, name), "wb") as handle:
                        handle.write(data)
                self.assertEqual(installer.has_checkpoint(folder), expected)

    def test_wrong_arguments(self):
        for arguments in (["--variant", "turbo", "--checkpoint-dir", self.checkpoints],
                          ["--variant", "sft"], []):
            with self.subTest(arguments=arguments):
                result = subprocess.run([sys.executable, INSTALLER] + arguments,
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertFalse(os.path.exists(self.checkpoints))


if __name__ == "__main__":
    unittest.main()
