"""Stands in for the engine's model downloader: "downloads" a sub-model by writing its config and
a weight file into the checkpoint folder, as the real downloader leaves a complete model."""

import os


def download_submodel(model_name, checkpoints_dir, force=False, prefer_source=None):
    folder = os.path.join(str(checkpoints_dir), model_name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        f.write('{"model_type": "acestep"}')
    with open(os.path.join(folder, "model.safetensors"), "wb") as f:
        f.write(b"weights")
    return True, "Modell %s heruntergeladen (force=%s)" % (model_name, force)
