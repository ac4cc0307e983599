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


# The libtorch C functions the extension binds at import, in its lookup order.
STABLE_ABI_SYMBOLS = [
    "aoti_torch_empty_strided", "aoti_torch_delete_tensor_object", "aoti_torch_new_tensor_handle",
    "aoti_torch_copy_", "aoti_torch_get_data_ptr", "aoti_torch_get_dim", "aoti_torch_get_numel",
    "aoti_torch_get_sizes", "aoti_torch_get_strides", "aoti_torch_get_dtype",
    "aoti_torch_get_device_type", "aoti_torch_is_contiguous",
    "aoti_torch_scalar_to_tensor_float32", "aoti_torch_scalar_to_tensor_float64",
    "aoti_torch_item_float64", "aoti_torch_item_int64", "torch_call_dispatcher",
    "torch_new_list_reserve_size", "torch_list_push_back", "torch_delete_list",
    "aoti_torch_aten_subtract_Tensor", "aoti_torch_aten_full", "aoti_torch_aten_pad",
    "aoti_torch_dtype_uint8", "aoti_torch_dtype_int8", "aoti_torch_dtype_int16",
    "aoti_torch_dtype_int32", "aoti_torch_dtype_int64", "aoti_torch_dtype_float16",
    "aoti_torch_dtype_float32", "aoti_torch_dtype_float64", "aoti_torch_dtype_bool",
    "aoti_torch_dtype_bfloat16", "aoti_torch_dtype_complex64", "aoti_torch_device_type_cpu",
    "aoti_torch_memory_format_contiguous_format", "aoti_torch_memory_format_preserve_format",
]


def test_every_bound_symbol_resolves_in_the_resident_libtorch():
    import ctypes
    import os

    import torch

    assert torch.__version__.startswith("2.13.")
    assert len(set(STABLE_ABI_SYMBOLS)) == 37
    # The library the import bound: already resident, so RTLD_NOLOAD finds it without loading.
    library = ctypes.CDLL(str(Path(torch.__file__).parent / "lib" / "libtorch_cpu.so"),
                          mode=os.RTLD_NOLOAD | os.RTLD_GLOBAL)
    missing = [name for name in STABLE_ABI_SYMBOLS if not hasattr(library, name)]
    assert missing == []
