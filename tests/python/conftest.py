import os

import pytest


@pytest.fixture(scope="session")
def tessalc():
    """The tessalc binary of this build (ctest sets TESSALC)."""
    path = os.environ.get("TESSALC")
    if not path:
        pytest.skip("TESSALC is not set: run through ctest, or point it at build/release/tools/tessalc")
    return os.path.abspath(path)
