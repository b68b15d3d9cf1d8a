import os
import sys

# The module is built into <build>/python; ctest passes the build directory.
_build = os.environ.get("ZUV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.join(_build, "python"))
