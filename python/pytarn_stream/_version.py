"""pytarn_stream.__version__: the version of the distribution that installed the package.

The package ships in the pytarn_device distribution, so its version is that one's. A build tree
on PYTHONPATH (``make sanitize``) reports the distribution installed beside it, which ``make``
installs from the same checkout first; with none installed there is no version to tell.
"""

from importlib import metadata

DISTRIBUTION = "pytarn_device"

try:
    version = metadata.version(DISTRIBUTION)
except metadata.PackageNotFoundError:
    version = "0+unknown"
