"""Plug-in discovery: ``plugins()`` finds device-manager plug-ins by name, ``load_manager`` loads one.

Two places are searched, in this order:

1. The entry points that installed distributions declare in the group ``pytarn_device.plugins``.
   An entry's name is the plug-in's name, and its object is a callable taking no arguments that
   returns the path of the plug-in's shared library, as the simulator declares itself::

       [project.entry-points."pytarn_device.plugins"]
       simulator = "pytarn_simulator:library_path"

   The library is found at run time, wherever pip put the package, and importing the entry's
   module is all it costs. An entry that cannot be imported, that is not callable or whose
   callable fails is still listed, with the reason, so that a broken install says what broke.
2. The shared libraries in the directories of ``PYTARN_PLUGIN_PATH`` (separated by ``:``), in
   the order given and by file name within a directory. A library's name is its file name
   without the ``lib`` prefix and the suffix (``pytarn_sdk.plugin_name``):
   ``/opt/tarn/libcounter_plugin.so`` is ``counter_plugin``.

A name found twice is loaded from the first place it was found in.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path
from typing import Optional, Union

import pytarn_device
from pytarn_sdk import plugin_name

__all__ = ["Plugin", "PluginNotFound", "plugins", "plugin_places", "load_manager"]

ENTRY_POINT_GROUP = "pytarn_device.plugins"
PATH_VARIABLE = "PYTARN_PLUGIN_PATH"

@dataclass(frozen=True)
class Plugin:
    """A plug-in that discovery found: its ``name``, the ``path`` of its library (None when its
    entry point failed to give one), where it was found (``origin``) and, for a broken entry
    point, the ``problem``."""

    name: str
    path: Optional[Path]
    origin: str
    problem: Optional[str] = None


class PluginNotFound(LookupError):
    """No plug-in of the name asked for: the message lists the names found and the places
    looked in."""


def _from_entry_point(entry: metadata.EntryPoint) -> Plugin:
    distribution = getattr(entry, "dist", None)
    declared_by = f" of {distribution.name} {distribution.version}" if distribution else ""
    origin = f"entry point {entry.name} = {entry.value}{declared_by}"
    try:
        locate = entry.load()
        if not callable(locate):
            raise TypeError(f"{entry.value} is a {type(locate).__name__}, not a callable returning a path")
        path = Path(locate()).resolve()
    except KeyboardInterrupt:
        raise
    except BaseException as error:  # a broken plug-in must not hide the others
        # Whatever its module does at import, sys.exit() included: only Ctrl-C ends discovery.
        return Plugin(entry.name, None, origin, f"{type(error).__name__}: {error}")
    return Plugin(entry.name, path, origin)


def _path_directories() -> list[str]:
    return [directory for directory in os.environ.get(PATH_VARIABLE, "").split(os.pathsep) if directory]


def plugins() -> list[Plugin]:
    """Every plug-in found: the entry points first, then ``PYTARN_PLUGIN_PATH``'s libraries."""
    found = [_from_entry_point(entry) for entry in
             sorted(metadata.entry_points(group=ENTRY_POINT_GROUP), key=lambda entry: entry.name)]
    for directory in _path_directories():
        try:
            files = sorted(Path(directory).iterdir())
        except OSError:
            continue  # plugin_places() tells that the directory cannot be read
        found += [Plugin(name, file.resolve(), f"{PATH_VARIABLE} directory {directory}")
                  for file in files if (name := plugin_name(file.name)) is not None and file.is_file()]
    return found


def plugin_places() -> list[str]:
    """The places ``plugins()`` looks in, in its order, each as a line of text."""
    places = [f"entry points of the group {ENTRY_POINT_GROUP} in the installed distributions"]
    directories = _path_directories()
    if not directories:
        places.append(f"{PATH_VARIABLE}: not set")
    for directory in directories:
        readable = os.path.isdir(directory) and os.access(directory, os.R_OK | os.X_OK)
        places.append(f"{PATH_VARIABLE} directory {directory}" + ("" if readable else " (not a readable directory)"))
    return places


def _find(name: str) -> Plugin:
    found = plugins()
    for plugin in found:
        if plugin.name == name:
            return plugin
    names = ", ".join(dict.fromkeys(plugin.name for plugin in found)) or "none"
    raise PluginNotFound(f"no plug-in named {name!r}; plug-ins found: {names}; looked in: "
                         + "; ".join(plugin_places()))


def load_manager(name_or_path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]) -> pytarn_device.DeviceManager:
    """The device manager of a plug-in, given by the name discovery found it under or by the
    path of its library. A ``Path``, ``bytes`` (as ``open()`` takes them) and a text holding a
    ``/`` are paths; any other text is a name, or, when no plug-in has that name, a library file
    of that name."""
    if isinstance(name_or_path, (bytes, os.PathLike)):
        # A bytes path is decoded as os.fsdecode does, so that undecodable bytes survive.
        path = Path(os.fsdecode(name_or_path))
    elif not isinstance(name_or_path, str):
        raise TypeError(f"load_manager takes a plug-in name or a library's path (str, bytes or os.PathLike), "
                        f"not {type(name_or_path).__name__}")
    elif os.sep in name_or_path:
        path = Path(name_or_path)
    else:
        try:
            plugin = _find(name_or_path)
        except PluginNotFound:
            if not os.path.isfile(name_or_path):
                raise
            path = Path(name_or_path)
        else:
            if plugin.path is None:
                raise RuntimeError(f"plug-in {plugin.name!r} ({plugin.origin}) is broken: {plugin.problem}")
            path = plugin.path
    # A path as it was written ("./libx.so"), so that the loader's messages name what was given.
    written = isinstance(name_or_path, str) and Path(name_or_path) == path
    manager = pytarn_device.get_device_manager(name_or_path if written else path)
    if manager is None:
        raise RuntimeError(f"{path}: create_manager returned no manager")
    return manager
