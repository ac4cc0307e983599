"""Shared setup of the Python tests."""

import os

# The binding-layer probe classes are added to the extension only when this is set at import.
os.environ.setdefault("OSSEL_RENDERERS_TEST_PROBES", "1")
