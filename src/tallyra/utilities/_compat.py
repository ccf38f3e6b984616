"""The differences between the pandas lines this package supports (2.2 and 3.x), as named flags."""

from __future__ import annotations

import pandas as pd

_MAJOR, _MINOR = (int(part) for part in pd.__version__.split(".")[:2])

# pandas 3: copy-on-write always; in-place fillna/replace return the object itself; merge and
# concat hand __finalize__ a namespace of their inputs instead of the operation object, and a
# merge's result is finalized once (pandas 2.2: twice, with its key columns rewritten between).
PANDAS_GE_30 = (_MAJOR, _MINOR) >= (3, 0)
