"""Arrays as compact little-endian blobs, and single items read back from a blob's slices.

A blob holds one array of n items, described by a kind text:
- a NumPy dtype in little-endian form ("<f8", "<i8", "|b1", "<M8[ns]", ...): the raw items;
- "json" (object and text arrays): n + 1 int64 offsets, then each item's UTF-8 JSON text, the
  i-th item being bytes offsets[i]..offsets[i + 1] of the texts.
Either way item i can be read without reading the rest of the blob.
"""

from __future__ import annotations

import json
from typing import Any, Callable, Optional, Tuple

import numpy as np

JSON = "json"
_I8 = np.dtype("<i8")

# read(offset, size) -> bytes: a slice of one stored blob
Reader = Callable[[int, int], bytes]


def plain(value: Any) -> Any:
    """A value as JSON can hold it: NumPy scalars as Python numbers, anything else JSON lacks
    as text. Non-finite floats stay floats (written NaN, Infinity, as the json module reads
    them back)."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def json_text(value: Any) -> str:
    return json.dumps(plain(value))


def kind_of(array: np.ndarray) -> str:
    dtype = array.dtype
    if dtype.kind in "biufcmM":
        return dtype.newbyteorder("<").str if dtype.byteorder not in "|<" else dtype.str
    return JSON


def blob(array: Any, dtype: Any) -> memoryview:
    """The array's items in `dtype` as a byte buffer: a view of the array itself when it is
    already contiguous in that dtype (the log's arrays are never changed once logged), else of
    a converted copy. SQLite, base64 and bytes.join take it as they take bytes."""
    # as bytes first: a buffer cannot hold datetime items
    return memoryview(np.ascontiguousarray(array, dtype=dtype).reshape(-1).view(np.uint8))


def encode(array: Any) -> Tuple[str, Any]:
    """(kind, blob) of a 1-D array."""
    array = np.asarray(array)
    if array.ndim != 1:
        array = array.reshape(-1)
    kind = kind_of(array)
    if kind != JSON:
        return kind, blob(array, np.dtype(kind))
    texts = [json_text(v).encode("utf-8") for v in array.tolist()]
    offsets = np.zeros(len(texts) + 1, dtype=_I8)
    if texts:
        np.cumsum([len(t) for t in texts], out=offsets[1:])
    return JSON, offsets.tobytes() + b"".join(texts)


def decode(kind: str, blob: bytes, n: int) -> np.ndarray:
    """The n-item array that encode() gave as (kind, blob)."""
    if kind != JSON:
        return np.frombuffer(blob, dtype=np.dtype(kind), count=n).copy()
    offsets = np.frombuffer(blob, dtype=_I8, count=n + 1)
    base = 8 * (n + 1)
    out = np.empty(n, dtype=object)
    for i in range(n):
        out[i] = json.loads(bytes(blob[base + offsets[i]:base + offsets[i + 1]]))
    return out


def item(kind: str, read: Reader, n: int, index: int) -> Any:
    """Item `index` of an n-item blob, from the slices that `read` gives."""
    if kind != JSON:
        dtype = np.dtype(kind)
        return np.frombuffer(read(index * dtype.itemsize, dtype.itemsize), dtype=dtype)[0]
    start, stop = np.frombuffer(read(8 * index, 16), dtype=_I8).tolist()
    base = 8 * (n + 1)
    return json.loads(read(base + start, stop - start))


def part(kind: str, data: Any, n: int, start: int, stop: int) -> Any:
    """The blob of items start..stop of an n-item blob."""
    if kind != JSON:
        size = np.dtype(kind).itemsize
        return data[start * size:stop * size]
    offsets = np.frombuffer(data, dtype=_I8, count=n + 1)
    base = 8 * (n + 1)
    first, last = int(offsets[start]), int(offsets[stop])
    return b"".join([(offsets[start:stop + 1] - first).astype(_I8).tobytes(),
                     data[base + first:base + last]])


def check(kind: str, data: Any, n: int) -> None:
    """ValueError unless `data` is an n-item blob of `kind`."""
    if kind == JSON:
        head = 8 * (n + 1)
        if len(data) < head:
            raise ValueError(f"a json blob of {n} items needs {head} bytes of offsets")
        offsets = np.frombuffer(data, dtype=_I8, count=n + 1)
        if offsets[0] != 0 or (np.diff(offsets) < 0).any() or offsets[-1] != len(data) - head:
            raise ValueError("the json blob's offsets do not describe its texts")
        return
    try:
        dtype = np.dtype(kind)
    except TypeError:
        raise ValueError(f"unknown value kind {kind!r}") from None
    if dtype.kind not in "biufcmM":
        raise ValueError(f"value kind {kind!r} is not a number kind")
    if len(data) != dtype.itemsize * n:
        raise ValueError(f"{len(data)} bytes for {n} items of {kind}")


def ids_blob(ids: Any) -> Any:
    return blob(ids, _I8)


def ids_of(blob: bytes, count: Optional[int] = None, offset: int = 0) -> np.ndarray:
    return np.frombuffer(blob, dtype=_I8, count=-1 if count is None else count, offset=offset)
