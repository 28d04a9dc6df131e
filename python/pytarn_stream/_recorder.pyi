# The native side of pytarn_stream.record; pytarn_stream._record gives it its Python face.
from typing import Any, Optional

import pytarn_device

class NativeRecording:
    def wait(self, timeout: Optional[float] = None) -> bool: ...
    def stop(self) -> None: ...
    @property
    def stats(self) -> dict[str, Any]: ...
    @property
    def files(self) -> list[str]: ...
    @property
    def end(self) -> Optional[str]: ...
    @property
    def failure(self) -> Optional[tuple[int, str, str]]: ...

def start(device: object, addr: object, path: object, *, alignment: object, chunk_size: object,
          max_queue_elements: object, dtype: object, channels: object, sample_rate: object, description: object,
          max_bytes: object, seconds: object, rotate_bytes: object, frames: object, format: object,
          overwrite: object, recorder: str) -> NativeRecording: ...

def frame_of(dtype: object, channels: object, alignment: object) -> tuple[str, int]: ...

exit_wait_seconds: float
SIGMF_VERSION: str
SIGMF_EXTENSION: dict[str, Any]
