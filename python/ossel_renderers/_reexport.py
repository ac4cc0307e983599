"""Re-export of the extension's classes into the public modules of the package.

Every class of the extension module lives flat in `_ossel_renderers` and names its public home
in `__module__` (for example `ossel_renderers.chat`). Each public module takes the classes that
name it, so that the class objects can be found where their `__module__` says; pickling relies
on that.
"""

from . import _ossel_renderers


def export_classes(namespace: dict, module_name: str) -> list[str]:
    """Binds into `namespace` every registered object whose `__module__` is `module_name`.

    Returns the bound names in registration order, for the module's `__all__`.
    """
    names = []
    for name in _ossel_renderers.__all__:
        value = getattr(_ossel_renderers, name)
        if getattr(value, "__module__", None) == module_name:
            namespace[name] = value
            names.append(name)
    return names
