"""Prints the site directory that this interpreter searches for packages
installed below the prefix given as the only argument, the directory the Python
package is installed into.

- A virtual environment (the prefix holds pyvenv.cfg): its own site-packages.
- The prefix of one of the interpreter's install schemes (Debian's python3
  installs below /usr/local, and its own packages below /usr): that scheme's
  directory, when it is one the interpreter searches.
- Any other prefix: <prefix>/lib/pythonX.Y/site-packages, which the caller puts
  on the path (PYTHONPATH) or makes a virtual environment of.
"""

import os
import site
import sys
import sysconfig


def platlib(scheme, base=None):
    variables = None if base is None else {"base": base, "platbase": base}
    return sysconfig.get_path("platlib", scheme, variables)


def site_dir(prefix):
    prefix = os.path.realpath(prefix)
    schemes = sysconfig.get_scheme_names()
    if os.path.isfile(os.path.join(prefix, "pyvenv.cfg")):
        return platlib("venv" if "venv" in schemes else "posix_prefix", prefix)
    searched = {os.path.realpath(path) for path in site.getsitepackages() + sys.path if path}
    candidates = [sysconfig.get_default_scheme()] + sorted(schemes)
    for scheme in candidates:
        if not scheme.startswith(("posix_", "deb_")) or scheme in ("posix_user", "posix_home"):
            continue
        if (os.path.realpath(sysconfig.get_path("data", scheme)) == prefix
                and os.path.realpath(platlib(scheme)) in searched):
            return platlib(scheme)
    return platlib("posix_prefix", prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: install_dir.py <prefix>")
    print(site_dir(sys.argv[1]))
