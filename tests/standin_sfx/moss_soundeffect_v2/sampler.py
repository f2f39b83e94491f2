"""The stand-in's sampling engine. Like the real engine class it is named ...Pipeline, has a
from_pretrained that wants a local model folder, and is imported into the pipeline module."""

import json
import os


class SamplerPipeline:
    @classmethod
    def from_pretrained(cls, model_dir, device="cuda", torch_dtype=None):
        with open(os.path.join(model_dir, "model_index.json"), encoding="utf-8") as handle:
            json.load(handle)
        return cls()
