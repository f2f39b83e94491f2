"""Stand-in for MossSoundEffectPipeline with the keyword signature of the real call.

Begins with a relative import as the real module does, so it loads only as
moss_soundeffect_v2.pipeline_moss_soundeffect. Each call is recorded in `calls`; the denoising
loop runs once per inference step through `progress_bar_cmd` and counts finished steps in
`completed_steps`. The audio, like the real tensor an array (batch, channels, samples), is seeded
noise cut to `seconds`.
"""

import types

from .sampler import SamplerPipeline


def _plain_iteration(iterable):
    return iterable


class MossSoundEffectPipeline:
    sample_rate = 8000
    max_inference_seconds = 30

    def __init__(self, engine, model_id, torch_dtype, device):
        self.engine = engine
        self.model_id = model_id
        self.torch_dtype = torch_dtype
        self.device = device
        self.calls = []
        self.completed_steps = 0

    @classmethod
    def from_pretrained(cls, pretrained_model_name_or_path, torch_dtype=None, device="cuda", **kwargs):
        return cls(SamplerPipeline(), pretrained_model_name_or_path, torch_dtype, device)

    def to(self, device):
        self.device = device
        return self

    def __call__(self, prompt, seconds=10.0, num_inference_steps=100, cfg_scale=4.0, sigma_shift=5.0, seed=0,
                 negative_prompt="", append_duration_suffix=True, num_channels=1, max_inference_seconds=None,
                 return_dict=False, progress_bar_cmd=_plain_iteration):
        seconds = round(float(seconds), 1)
        if not 0 < seconds <= (max_inference_seconds or self.max_inference_seconds):
            raise ValueError(f"seconds={seconds} out of range")
        self.calls.append({"prompt": prompt, "seconds": seconds, "seed": seed,
                           "num_inference_steps": num_inference_steps, "cfg_scale": cfg_scale,
                           "sigma_shift": sigma_shift, "negative_prompt": negative_prompt,
                           "num_channels": num_channels, "return_dict": return_dict})
        timesteps = [1000.0 * (1 - step / num_inference_steps) for step in range(num_inference_steps)]
        for _ in progress_bar_cmd(timesteps):
            self.completed_steps += 1
        import numpy  # pylint: disable=import-outside-toplevel
        samples = int(self.sample_rate * seconds)
        audio = numpy.random.default_rng(seed).uniform(-0.5, 0.5, (1, num_channels, samples)).astype("float32")
        if return_dict:
            return types.SimpleNamespace(audios=audio, sample_rate=self.sample_rate, prompts=[prompt])
        return audio
