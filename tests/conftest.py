"""Makes the built module and the test kit importable for every Python test.

The module comes from the build directory (QUARVEL_BUILD_DIR, default build) unless
QUARVEL_USE_INSTALLED is set, in which case the installed one is tested.
"""
import os
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent

if not os.environ.get("QUARVEL_USE_INSTALLED"):
    build_dir = Path(os.environ.get("QUARVEL_BUILD_DIR", "build"))
    if not build_dir.is_absolute():
        build_dir = TOP / build_dir
    sys.path.insert(0, str(build_dir / "python"))
if str(TOP) not in sys.path:
    sys.path.insert(0, str(TOP))
