"""Import of the extension module: libtorch binding and the module definition."""

import subprocess
import sys
import textwrap
from pathlib import Path

import ossel_renderers
from ossel_renderers import _ossel_renderers

PACKAGE_DIR = Path(ossel_renderers.__file__).parent


def test_module_definition():
    # Importing at all means every libtorch function of the binding table was found.
    assert _ossel_renderers.__name__ == "ossel_renderers._ossel_renderers"
    assert (
        _ossel_renderers.__doc__
        == "ossel_renderers._ossel_renderers - Native extension module for public chat types"
    )
    assert isinstance(_ossel_renderers.__all__, list)


def _run_isolated(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=False,
    )


def _load_extension_code(extension: Path) -> str:
    # Loads the extension file directly, bypassing the package __init__ (which imports torch).
    return f"""
        import importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader(
            "ossel_renderers._ossel_renderers", {str(extension)!r})
        spec = importlib.util.spec_from_loader(loader.name, loader)
        def load():
            module = importlib.util.module_from_spec(spec)
            loader.exec_module(module)
            return module
    """


def test_import_without_torch_fails_then_succeeds_after_torch():
    extension = Path(_ossel_renderers.__file__)
    result = _run_isolated(
        _load_extension_code(extension)
        + """
        import sys
        try:
            load()
        except RuntimeError as error:
            print(error)
        else:
            raise SystemExit("imported without torch")
        assert "torch" not in sys.modules
        import torch
        module = load()
        print("after torch:", module.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == (
        "ossel_renderers: could not bind libtorch's stable ABI (load error: no resident "
        "libtorch_cpu.so found; is `torch` imported in this process?). Ensure `torch` is "
        "importable."
    )
    assert lines[1] == "after torch: ossel_renderers._ossel_renderers"
