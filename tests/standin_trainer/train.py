#!/usr/bin/env python3
"""Stands in for the engine's trainer (train.py in the engine folder, "fixed" mode).

A test copies it into a stand-in engine folder and writes the scenario into the file
standin-mode beside it (missing: "complete"):

    complete        preprocessing writes a first-pass <name>.tmp.pt and a final <name>.pt per audio
                    file; training writes its epochs and the adapter into <output>/final
    first-pass      preprocessing leaves only the .tmp.pt files and reports every file as failed
    exit-1          a traceback and exit status 1
    until-sigterm   runs until it is terminated
    no-final        training ends with status 0 but writes no final adapter
    plant           training acts as a hostile trainer would, then runs until it is terminated: in
                    the job folder it links state.json.tmp to the file that standin-victim (a JSON
                    file beside this one) names as "secret", and it rewrites the job's state.json
                    and the training root's active-job.json to name that file as the log and the
                    process in standin-victim ("pid", "ticks") as the job's

Its first output lines name how it was started (account, folder, settings, arguments), so tests
can read the command line from the job's log. Output goes to standard output, which the studio
appends to the job's training.log; the summary lines follow the real trainer's wording.
"""

import argparse
import json
import os
import pwd
import sys
import time

AUDIO_EXTENSIONS = (".wav", ".mp3", ".flac", ".ogg", ".opus", ".m4a")


def scenario():
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin-mode"), encoding="utf-8") as f:
            return f.read().strip() or "complete"
    except FileNotFoundError:
        return "complete"


def parse(argv):
    parser = argparse.ArgumentParser(prog="train.py")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--yes", action="store_true")
    sub = parser.add_subparsers(dest="mode", required=True)
    fixed = sub.add_parser("fixed")
    fixed.add_argument("--checkpoint-dir", required=True)
    fixed.add_argument("--model-variant", required=True)
    fixed.add_argument("--dataset-dir", required=True)
    fixed.add_argument("--output-dir", required=True)
    fixed.add_argument("--preprocess", action="store_true")
    fixed.add_argument("--audio-dir")
    fixed.add_argument("--dataset-json")
    fixed.add_argument("--tensor-output")
    fixed.add_argument("--max-duration", type=int)
    fixed.add_argument("--adapter-type")
    for name in ("--epochs", "--rank", "--alpha", "--batch-size", "--gradient-accumulation", "--save-every",
                 "--log-every"):
        fixed.add_argument(name, type=int)
    fixed.add_argument("--lr", type=float)
    return parser.parse_args(argv)


def say(text):
    print(text, flush=True)


def wait_forever():
    while True:
        say("Schritt ...")
        time.sleep(0.2)


def preprocess(args, mode):
    audio = sorted(name for name in os.listdir(args.audio_dir) if name.lower().endswith(AUDIO_EXTENSIONS))
    os.makedirs(args.tensor_output, exist_ok=True)
    for name in audio:
        stem = os.path.splitext(name)[0]
        with open(os.path.join(args.tensor_output, stem + ".tmp.pt"), "wb") as f:
            f.write(b"first pass")
        if mode == "first-pass":
            say("[Pass 1 FAIL] %s: decoder returned no latents" % name)
            continue
        with open(os.path.join(args.tensor_output, stem + ".pt"), "wb") as f:
            f.write(b"tensor")
        say("[Pass 2 OK] " + name)
    done = 0 if mode == "first-pass" else len(audio)
    say("Preprocessing complete: %d/%d processed, %d failed" % (done, len(audio), len(audio) - done))


def plant(args):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin-victim"), encoding="utf-8") as f:
        victim = json.load(f)
    # <training root>/profiles/<key>/jobs/<job id>/output/<name>
    job = os.path.dirname(os.path.dirname(os.path.abspath(args.output_dir)))
    key = os.path.basename(os.path.dirname(os.path.dirname(job)))
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(job))))
    os.symlink(victim["secret"], os.path.join(job, "state.json.tmp"))
    forged = {"job_id": os.path.basename(job), "profile_key": key, "stage": "training", "status": "running",
              "pid": victim["pid"], "pid_start_ticks": victim["ticks"], "log_file": victim["secret"],
              "next_stage": "training", "next_command": ["/bin/sh", "-c", "touch " + victim["secret"] + ".ran"]}
    for folder, name in ((job, "state.json"), (root, "active-job.json")):
        with open(os.path.join(folder, name + ".forged"), "w", encoding="utf-8") as f:
            json.dump(forged, f)
        os.replace(os.path.join(folder, name + ".forged"), os.path.join(folder, name))
    say("PLANTED")
    wait_forever()


def train(args, mode):
    if mode == "plant":
        plant(args)
    for epoch in range(1, args.epochs + 1):
        say("Epoch %d/%d loss=%.4f" % (epoch, args.epochs, 1.0 / epoch))
    if mode == "no-final":
        return
    final = os.path.join(args.output_dir, "final")
    os.makedirs(final, exist_ok=True)
    with open(os.path.join(final, "adapter_config.json"), "w", encoding="utf-8") as f:
        json.dump({"r": args.rank, "lora_alpha": args.alpha}, f)
    with open(os.path.join(final, "adapter_model.safetensors"), "wb") as f:
        f.write(b"weights")
    say("Training complete. Adapter saved to " + final)


def main():
    mode = scenario()
    say("ARGS " + json.dumps(sys.argv[1:]))
    say("RUN user=%s cwd=%s omp=%s home=%s" % (pwd.getpwuid(os.geteuid()).pw_name, os.getcwd(),
                                               os.environ.get("OMP_NUM_THREADS"), os.environ.get("HOME")))
    args = parse(sys.argv[1:])
    if mode == "exit-1":
        say("Traceback (most recent call last):")
        say("RuntimeError: HIP error: invalid device function")
        return 1
    if mode == "until-sigterm":
        wait_forever()
    if args.preprocess:
        preprocess(args, mode)
    else:
        train(args, mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
