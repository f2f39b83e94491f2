"""The sound-effect worker, its caption preparation and the Demucs runner's WAV writer.

Runs with the machine's python3 plus numpy and SoundFile; no model library is installed here, so
the model side is replaced by a stand-in backend and the translator by a function.
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave
from unittest import mock

import numpy
import soundfile

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
# A stand-in of the MOSS-TTS folder moss_soundeffect_v2: the real package layout and call, no model.
STANDIN_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin_sfx", "moss_soundeffect_v2")


def load_tool(name):
    path = os.path.join(TOOLS, name)
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


sfx_prompt = load_tool("sfx_prompt")
worker = load_tool("sound_effect_worker")
runner = load_tool("demucs_compat_runner")


class LanguageDetectionTest(unittest.TestCase):
    def test_languages(self):
        cases = [
            ("Tür knarrt langsam", "de"),              # umlaut
            ("  Die Kette und das Tor  ", "de"),        # three function words
            ("es schließt leise", "de"),               # ß in a distinctive word
            ("schliesst", "en"),
            ("Hund", "de"),                            # one distinctive word, no umlaut
            ("DONNER in the distance", "de"),          # distinctive word in capitals
            ("in the dark", "en"),                     # one function word is not enough
            ("die die die", "en"),                     # the same function word thrice counts once
            ("metal chain falls on concrete", "en"),
            ("Tu\u0308r", "de"),                       # decomposed umlaut
            ("门被风吹开 door", "zh"),
            ("Tür 雷声", "zh"),                         # CJK wins over German
            ("㐀", "zh"),                               # first character of the range
            ("", "en"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(sfx_prompt.detect_prompt_language(text), expected)

    def test_word_lists_are_complete(self):
        self.assertEqual(len(sfx_prompt.DISTINCTIVE_GERMAN_WORDS), 61)
        self.assertEqual(len(sfx_prompt.GERMAN_FUNCTION_WORDS), 30)


class PromptPreparationTest(unittest.TestCase):
    def setUp(self):
        self.calls = []

    def translate(self, text):
        self.calls.append(text)
        return "door creaks slowly"

    def test_german_is_translated_and_other_languages_pass_unchanged(self):
        cases = [
            ("  Tür knarrt langsam ", "auto", ("door creaks slowly", "de"), ["Tür knarrt langsam"]),
            ("metal chain falls ", "auto", ("metal chain falls", "en"), []),
            ("雷声 ", "auto", ("雷声", "zh"), []),
            # An explicit language wins over the detection.
            ("Tür knarrt", "en", ("Tür knarrt", "en"), []),
            ("thunder", "de", ("door creaks slowly", "de"), ["thunder"]),
        ]
        for prompt, language, expected, translated in cases:
            with self.subTest(prompt=prompt, language=language):
                self.calls = []
                result = sfx_prompt.prepare_sound_effect_prompt(prompt, language, translate=self.translate)
                self.assertEqual(result, expected)
                self.assertEqual(self.calls, translated)

    def test_refusals(self):
        cases = [
            ("   ", "auto", "Bitte beschreibe den gewünschten Soundeffekt."),
            ("thunder", "fr", "Nicht unterstützte Spracheinstellung: fr"),
        ]
        for prompt, language, message in cases:
            with self.subTest(prompt=prompt, language=language):
                with self.assertRaises(sfx_prompt.PromptError) as caught:
                    sfx_prompt.prepare_sound_effect_prompt(prompt, language, translate=self.translate)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(self.calls, [])


class FakeBackend:
    """The model side: reports GPU memory, 'loads' a pipeline and returns audio in four steps."""

    free_gb = 12.0
    audio = numpy.full((1, 1, 4800), 0.25, dtype=numpy.float32)
    sample_rate = 48000
    steps = 4

    def __init__(self):
        self.generated = None

    def gpu_memory_gb(self):
        return self.free_gb, 16.0

    def load_pipeline(self):
        return "pipeline"

    def generate(self, pipeline, caption, duration, seed, on_step):
        self.generated = (pipeline, caption, duration, seed)
        for step in range(1, self.steps + 1):
            on_step(step, self.steps)
        return self.audio, self.sample_rate


class WorkerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.output = os.path.join(self.folder.name, "out", "effect.wav")
        # A model cache that already holds the model: the disk check is not in the way.
        hf_home = os.path.join(self.folder.name, "hf")
        os.makedirs(os.path.join(hf_home, "hub", "models--OpenMOSS-Team--MOSS-SoundEffect-v2.0"))
        patcher = mock.patch.dict(os.environ, {"HF_HOME": hf_home})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.backends = []

    def backend(self, **overrides):
        backend = FakeBackend()
        for key, value in overrides.items():
            setattr(backend, key, value)
        self.backends.append(backend)
        return backend

    def run_worker(self, args, **overrides):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = worker.main(args, backend_factory=lambda: self.backend(**overrides),
                               translate=lambda text: "translated: " + text)
        return code, out.getvalue().splitlines()

    def test_duration_and_argument_table(self):
        too_short = "ERROR Effektlänge muss zwischen 1 und 10 Sekunden liegen."
        cases = [
            (["--duration", "0.94"], 2, too_short),     # rounds to 0.9
            (["--duration", "10.06"], 2, too_short),
            (["--duration", "nan"], 2, too_short),
            (["--duration=-inf"], 2, too_short),
            (["--duration", "zwei"], 2, "ERROR Ungültige Argumente: "),
            (["--duration", "3", "--language", "fr"], 2, "ERROR Ungültige Argumente: "),
            (["--duration", "3", "--seed", "1.5"], 2, "ERROR Ungültige Argumente: "),
            (["--duration", "10.04"], 0, None),          # rounds to 10.0
            (["--duration", "0.96"], 0, None),           # rounds to 1.0
        ]
        for extra, expected_code, first_line in cases:
            with self.subTest(args=extra):
                code, lines = self.run_worker(["--prompt", "thunder", "--output", self.output] + extra)
                self.assertEqual(code, expected_code, lines)
                if first_line is not None:
                    self.assertTrue(lines[0].startswith(first_line), lines)
                    self.assertEqual(len(lines), 1)
        # Argument errors never reach the model side.
        self.assertEqual([b.generated[2] for b in self.backends], [10.0, 1.0])

    def test_runs_without_model_libraries(self):
        # -S: without site-packages there is no numpy, torch or soundfile, as before an installation.
        command = [sys.executable, "-S", os.path.join(TOOLS, "sound_effect_worker"), "--prompt", "Tür",
                   "--output", self.output, "--duration"]
        refused = subprocess.run(command + ["0.94"], capture_output=True, text=True, check=False)
        self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                         (2, "ERROR Effektlänge muss zwischen 1 und 10 Sekunden liegen.\n", ""))
        failed = subprocess.run(command + ["3"], capture_output=True, text=True, check=False)
        self.assertEqual(failed.returncode, 1)
        self.assertTrue(failed.stdout.startswith("ERROR ModuleNotFoundError: No module named 'torch'\n"), failed.stdout)
        self.assertTrue(os.path.isdir(os.path.dirname(self.output)))

    def test_missing_argument_is_refused(self):
        code, lines = self.run_worker(["--prompt", "thunder", "--duration", "3"])
        self.assertEqual(code, 2)
        self.assertTrue(lines[0].startswith("ERROR Ungültige Argumente: "))
        self.assertIn("--output", lines[0])
        self.assertEqual(self.backends, [])

    def test_protocol_lines_in_order(self):
        code, lines = self.run_worker(
            ["--prompt", "Tür\nknarrt", "--duration", "2.04", "--output", self.output, "--seed", "7"])
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines, [
            "STAGE GPU bereit: 12.0 GB von 16.0 GB frei.",
            "STAGE Soundbeschreibung wird für das MOSS-Sprachmodell vorbereitet …",
            "PROMPT_ENGLISH translated: Tür knarrt",
            "STAGE Beschreibung ist bereit (de); MOSS erhält nur die eigentliche Ereignisbeschreibung.",
            "STAGE Lade separates MOSS-SoundEffect-Modell (beim ersten Start werden Modellgewichte geladen) …",
            "STAGE Modell geladen; einzelner Soundeffekt wird erzeugt …",
            "PROGRESS 23",
            "PROGRESS 47",
            "PROGRESS 70",
            "PROGRESS 94",
            "STAGE Schreibe isolierte Mono-Audiodatei …",
            "PROGRESS 96",
            "OUTPUT " + self.output,
        ])
        self.assertEqual(self.backends[0].generated, ("pipeline", "translated: Tür\nknarrt", 2.0, 7))
        info = soundfile.info(self.output)
        self.assertEqual((info.samplerate, info.channels, info.frames, info.subtype), (48000, 1, 4800, "PCM_24"))

    def test_failures_end_with_error_line_and_status_1(self):
        cases = [
            ({"free_gb": 7.96}, "ERROR EffectError: Für den isolierten Soundeffekt sind mindestens 8 GB freier "
                                "GPU-Speicher vorgesehen; aktuell sind nur 8.0 GB frei."),
            ({"audio": numpy.zeros((1, 1, 100), dtype=numpy.float32)},
             "ERROR EffectError: MOSS-SoundEffect hat keine gültige WAV-Datei geschrieben."),
            ({"audio": numpy.zeros((0, 1, 4800), dtype=numpy.float32)},
             "ERROR EffectError: MOSS hat keine Audiodaten erzeugt."),
        ]
        for overrides, error in cases:
            with self.subTest(overrides=list(overrides)):
                code, lines = self.run_worker(
                    ["--prompt", "thunder", "--duration", "3", "--output", self.output], **overrides)
                self.assertEqual(code, 1)
                errors = [line for line in lines if line.startswith("ERROR ")]
                self.assertEqual(len(errors), 1, lines)
                self.assertTrue(errors[0].startswith(error), errors[0])
                self.assertNotIn("OUTPUT " + self.output, lines)
                self.assertIn("Traceback (most recent call last):", lines)

    def test_first_download_needs_free_disk(self):
        os.rmdir(os.path.join(os.environ["HF_HOME"], "hub", "models--OpenMOSS-Team--MOSS-SoundEffect-v2.0"))
        usage = mock.Mock(free=int(13.96 * 1024 ** 3))
        with mock.patch.object(worker.shutil, "disk_usage", return_value=usage):
            code, lines = self.run_worker(["--prompt", "thunder", "--duration", "3", "--output", self.output])
        self.assertEqual(code, 1)
        self.assertIn("ERROR EffectError: Für den erstmaligen Modell-Download werden mindestens 14 GB freier "
                      "Festplattenspeicher empfohlen; aktuell sind 14.0 GB frei.", lines[1])
        self.assertFalse(any(line.startswith("STAGE Lade") for line in lines))

    def test_environment_defaults_keep_given_values(self):
        with mock.patch.dict(os.environ, {"HSA_OVERRIDE_GFX_VERSION": "10.3.0"}):
            for name in ("TORCHDYNAMO_DISABLE", "TOKENIZERS_PARALLELISM", "HSA_ENABLE_DXG_DETECTION"):
                os.environ.pop(name, None)
            self.run_worker(["--prompt", "x", "--duration", "0"])
            self.assertEqual(os.environ["HSA_OVERRIDE_GFX_VERSION"], "10.3.0")
            self.assertEqual(os.environ["TORCHDYNAMO_DISABLE"], "1")
            self.assertEqual(os.environ["TOKENIZERS_PARALLELISM"], "false")
            self.assertEqual(os.environ["HSA_ENABLE_DXG_DETECTION"], "1")


def fake_torch():
    """The parts of PyTorch a backend touches around loading and calling the pipeline (a seeded
    generator as well, though the pipeline's call takes a plain seed)."""
    torch = type(sys)("torch")
    torch.bfloat16 = object()
    torch.inference_mode = contextlib.nullcontext

    class Generator:
        def __init__(self, device=None):
            self.device, self.seed = device, None

        def manual_seed(self, seed):
            self.seed = seed
            return self

    torch.Generator = Generator
    return torch


@contextlib.contextmanager
def import_scope(path, torch):
    """These folders first on the import path and the stand-in torch loaded; afterwards both are as
    before and no module imported meanwhile stays loaded."""
    with mock.patch.object(sys, "path", list(path) + sys.path), mock.patch.dict(sys.modules, {"torch": torch}):
        yield


class MossPipelineTest(unittest.TestCase):
    """The worker's torch backend against the stand-in package (tests/standin_sfx)."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        # A copy, as a checkout holds it: importing it writes no bytecode into the repository.
        self.checkout = folder.name
        self.package = os.path.join(self.checkout, "moss_soundeffect_v2")
        shutil.copytree(STANDIN_PACKAGE, self.package)
        self.torch = fake_torch()
        with mock.patch.dict(sys.modules, {"torch": self.torch}):
            self.backend = worker.TorchBackend()

    def test_pipeline_is_loaded_by_its_package_name(self):
        # The editable installation makes the checkout's folder importable; the package folder
        # itself on the path (a working folder inside it) must not change what is loaded.
        layouts = [("installed package", [self.checkout]),
                   ("package folder on the path as well", [self.package, self.checkout])]
        for label, entries in layouts:
            with self.subTest(label), import_scope(entries, self.torch):
                pipeline = self.backend.load_pipeline()
                self.assertEqual((type(pipeline).__module__, type(pipeline).__name__),
                                 ("moss_soundeffect_v2.pipeline_moss_soundeffect", "MossSoundEffectPipeline"))
                self.assertEqual((pipeline.model_id, pipeline.device), (worker.MODEL_ID, "cuda"))
                self.assertIs(pipeline.torch_dtype, self.torch.bfloat16)

    def test_call_gets_duration_seed_and_a_progress_hook_over_the_steps(self):
        with import_scope([self.checkout], self.torch):
            module = importlib.import_module("moss_soundeffect_v2.pipeline_moss_soundeffect")
        for duration, seed in [(2.5, 7), (1.0, 4242)]:
            with self.subTest(duration=duration, seed=seed):
                pipeline = module.MossSoundEffectPipeline.from_pretrained(worker.MODEL_ID)
                progress = []

                def on_step(step, total, pipeline=pipeline):
                    progress.append((step, total, pipeline.completed_steps))

                audio, sample_rate = self.backend.generate(pipeline, "door creaks", duration, seed, on_step)
                self.assertEqual(pipeline.calls, [{
                    "prompt": "door creaks", "seconds": duration, "seed": seed, "num_inference_steps": 100,
                    "cfg_scale": 4.0, "sigma_shift": 5.0, "negative_prompt": "", "num_channels": 1,
                    "return_dict": False}])
                # Each step is reported once it is done, out of the number of steps the pipeline runs.
                self.assertEqual(progress, [(step, 100, step) for step in range(1, 101)])
                self.assertEqual((sample_rate, numpy.asarray(audio).shape), (8000, (1, 1, int(8000 * duration))))


class PortableWriterTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "effect.wav")

    def test_shapes(self):
        ramp = numpy.linspace(-0.5, 0.5, 4800, dtype=numpy.float32)
        cases = [
            ("batch of one mono", ramp.reshape(1, 1, 4800), 1),
            ("first of two batch items", numpy.stack([ramp.reshape(1, -1), -ramp.reshape(1, -1)]), 1),
            ("plain samples", ramp, 1),
            ("stereo channel-first", numpy.stack([ramp, -ramp]), 2),
        ]
        for label, audio, channels in cases:
            with self.subTest(label):
                worker.save_audio_portably(audio, 48000, self.path)
                data, rate = soundfile.read(self.path, always_2d=True, dtype="float32")
                info = soundfile.info(self.path)
                self.assertEqual((rate, data.shape, info.subtype), (48000, (4800, channels), "PCM_24"))
                numpy.testing.assert_allclose(data[:, 0], ramp, atol=1e-6)
                if channels == 2:
                    numpy.testing.assert_allclose(data[:, 1], -ramp, atol=1e-6)

    def test_non_finite_values_and_clipping(self):
        audio = numpy.array([[numpy.nan, numpy.inf, -numpy.inf, 3.0, -3.0, 0.5]], dtype=numpy.float32)
        worker.save_audio_portably(audio, 8000, self.path)
        data, _ = soundfile.read(self.path, dtype="float32")
        numpy.testing.assert_allclose(data, [0.0, 1.0, -1.0, 1.0, -1.0, 0.5], atol=1e-6)

    def test_refused_shapes(self):
        cases = [
            (numpy.zeros((1, 1, 1, 10)), "Unerwartetes MOSS-Audioformat: (1, 1, 1, 10)"),
            (numpy.zeros((1, 0)), "MOSS hat eine leere Audiodatei erzeugt."),
            (numpy.zeros((0, 2, 10)), "MOSS hat keine Audiodaten erzeugt."),
        ]
        for audio, message in cases:
            with self.subTest(message):
                with self.assertRaises(worker.EffectError) as caught:
                    worker.save_audio_portably(audio, 48000, self.path)
                self.assertEqual(str(caught.exception), message)
                self.assertFalse(os.path.exists(self.path))

    def test_sixteen_bit_fallback_without_soundfile(self):
        audio = numpy.array([[0.0, 0.5, -0.5, 1.0, -1.0, 0.25]], dtype=numpy.float32)
        stereo = numpy.stack([audio[0], -audio[0]])
        with mock.patch.object(worker, "_load_soundfile", return_value=None):
            worker.save_audio_portably(audio, 22050, self.path)
            with wave.open(self.path, "rb") as handle:
                params = (handle.getnchannels(), handle.getsampwidth(), handle.getframerate(), handle.getnframes())
                raw = handle.readframes(6)
            self.assertEqual(params, (1, 2, 22050, 6))
            self.assertEqual(struct.unpack("<6h", raw), (0, 16384, -16384, 32767, -32767, 8192))
            worker.save_audio_portably(stereo, 22050, self.path)
            with wave.open(self.path, "rb") as handle:
                self.assertEqual(handle.getnchannels(), 2)
                self.assertEqual(struct.unpack("<4h", handle.readframes(2)), (0, 0, 16384, -16384))


class DemucsWriterTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "stem.wav")
        self.ramp = numpy.linspace(-0.5, 0.5, 4800, dtype=numpy.float32)

    def test_shapes_and_sample_formats(self):
        stereo = numpy.stack([self.ramp, -self.ramp])
        cases = [
            ("float stereo", stereo, {"encoding": "PCM_F"}, (2, 4800, "FLOAT")),
            ("float lower case", stereo, {"encoding": "pcm_f", "bits_per_sample": 16}, (2, 4800, "FLOAT")),
            ("24 bit", stereo, {"encoding": "PCM_S", "bits_per_sample": 24}, (2, 4800, "PCM_24")),
            ("32 bit", stereo, {"bits_per_sample": 32}, (2, 4800, "PCM_32")),
            ("default 16 bit mono", self.ramp, {}, (1, 4800, "PCM_16")),
            ("frame-major", stereo.T.copy(), {"channels_first": False}, (2, 4800, "PCM_16")),
        ]
        for label, data, options, expected in cases:
            with self.subTest(label):
                runner.soundfile_save(self.path, data, 48000, **options)
                info = soundfile.info(self.path)
                self.assertEqual((info.channels, info.frames, info.subtype), expected)
                self.assertEqual((info.samplerate, info.format), (48000, "WAV"))
                read, _ = soundfile.read(self.path, always_2d=True, dtype="float32")
                numpy.testing.assert_allclose(read[:, 0], self.ramp, atol=1e-4)

    def test_given_container_format(self):
        path = os.path.join(self.folder.name, "stem.flac")
        runner.soundfile_save(path, self.ramp.reshape(1, -1), 44100, format="flac", bits_per_sample=24)
        info = soundfile.info(path)
        self.assertEqual((info.format, info.subtype, info.frames), ("FLAC", "PCM_24", 4800))

    def test_refusals(self):
        nan = self.ramp.copy()
        nan[10] = numpy.nan
        inf = numpy.stack([self.ramp, self.ramp])
        inf[1, 3] = -numpy.inf
        cases = [
            (nan, "Demucs-Audio enthält NaN- oder unendliche Werte."),
            (inf, "Demucs-Audio enthält NaN- oder unendliche Werte."),
            (numpy.zeros((1, 2, 10)), "Unerwartete Demucs-Audioform: (1, 2, 10)"),
        ]
        for data, message in cases:
            with self.subTest(message):
                with self.assertRaises(runner.DemucsAudioError) as caught:
                    runner.soundfile_save(self.path, data, 48000)
                self.assertEqual(str(caught.exception), message)
                self.assertFalse(os.path.exists(self.path))

    def test_arguments_reach_demucs_unchanged_after_the_writer_is_installed(self):
        seen = {}
        torchaudio = type(sys)("torchaudio")
        torchaudio.save = None
        separate = type(sys)("demucs.separate")

        def fake_main(args):
            seen["args"] = list(args)
            seen["save"] = torchaudio.save
            raise SystemExit(3)

        separate.main = fake_main
        demucs = type(sys)("demucs")
        demucs.separate = separate
        modules = {"torchaudio": torchaudio, "demucs": demucs, "demucs.separate": separate}
        args = ["--name", "htdemucs", "--two-stems", "vocals", "--device", "cpu", "--float32",
                "--out", "/tmp/out dir", "/tmp/ä b.wav"]
        with mock.patch.dict(sys.modules, modules):
            self.assertEqual(runner.main(args), 3)
        self.assertEqual(seen, {"args": args, "save": runner.soundfile_save})


if __name__ == "__main__":
    unittest.main()
