"""Chat conversations to model token sequences and back, for training and serving."""

# The extension binds libtorch's C interface from the copy that `torch` loads, so torch must be
# imported first.
import torch  # noqa: F401

from . import _ossel_renderers  # noqa: F401
from ._ossel_renderers import PanicException
from . import chat, parse_errors, renderer, renderers, tokenizers, v0  # noqa: F401

__all__: list[str] = ["PanicException"]
