"""Stand-in for the MOSS-SoundEffect v2 package: the same layout and call, no model."""

from .pipeline_moss_soundeffect import MossSoundEffectPipeline

__all__ = ["MossSoundEffectPipeline"]
