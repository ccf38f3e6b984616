"""The checkout never shadows the installed package: from the project root, Python imports the
installed modules, the built native module among them."""

import subprocess
import sys
from pathlib import Path

import tallyra
import tallyra._korval32
import tallyra.utilities.korval32

ROOT = Path(__file__).resolve().parent.parent


def test_import_from_the_project_root_uses_the_installed_package():
    # `python -c` puts the working directory first on sys.path, as a newcomer's shell does.
    script = ("import tallyra.utilities.korval32 as m, tallyra._korval32 as k\n"
              "t = m.ProvenanceTracker()\n"
              "t.register('t', 'c', True)\n"
              "print(m.__file__)\n"
              "print(k.__file__)\n")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [tallyra.utilities.korval32.__file__,
                                        tallyra._korval32.__file__]


def test_installed_package_holds_no_native_sources():
    installed = Path(tallyra.__file__).parent
    sources = [p for p in installed.rglob("*")
               if p.suffix in {".cpp", ".hpp", ".h"} or p.name == "CMakeLists.txt"]
    assert sources == []
    assert Path(tallyra._korval32.__file__).parent == installed
