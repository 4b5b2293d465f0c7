"""Reading kstx's text files: the header lines, then the numeric body in large chunks parsed by
numpy, so that files of hundreds of MB cost neither a Python loop per line nor their size in
memory."""

import warnings

import numpy as np

from .errors import AnalysisError

CHUNK_BYTES = 32 << 20


def first_line(path):
    """The file's first line (without its end), or an error for an empty file."""
    with open(path, "rb") as f:
        line = f.readline(4096)
    if not line:
        raise AnalysisError("empty file")
    return line.rstrip(b"\r\n").decode("utf-8", "replace")


def read_lines(path, limit=None):
    """Every line of a small file, without their ends; the last one must be complete."""
    with open(path, "rb") as f:
        data = f.read() if limit is None else f.read(limit)
    if not data:
        raise AnalysisError("empty file")
    if not data.endswith(b"\n"):
        raise AnalysisError("truncated file: its last line is incomplete")
    return data.decode("utf-8", "replace").split("\n")[:-1]


def chunks(path, skip_lines, chunk_bytes=CHUNK_BYTES):
    """The body after skip_lines header lines, as blocks of whole lines. A file whose last line
    has no end was cut while being written: an error once the whole lines before it are read."""
    with open(path, "rb") as f:
        for _ in range(skip_lines):
            if not f.readline():
                raise AnalysisError("truncated file: the header is incomplete")
        rest = b""
        while True:
            block = f.read(chunk_bytes)
            if not block:
                break
            block = rest + block
            end = block.rfind(b"\n") + 1
            rest = block[end:]
            if end:
                yield block[:end]
        if rest.strip():
            raise AnalysisError("truncated file: its last line is incomplete")


def parse_numbers(block, columns, dtype, separator=" "):
    """A block of whole lines of `columns` numbers each, as a (lines, columns) array; any other
    content is an error naming the first line that differs."""
    lines = block.count(b"\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        try:
            values = np.fromstring(block, dtype=dtype, sep=separator)
        except (DeprecationWarning, ValueError):
            values = None
    if values is None or values.size != lines * columns:
        raise AnalysisError(
            f"unexpected line: {first_bad_line(block, columns, separator)!r} "
            f"(expected {columns} numbers per line)")
    return values.reshape(lines, columns)


def first_bad_line(block, columns, separator):
    for raw in block.split(b"\n"):
        text = raw.decode("utf-8", "replace")
        fields = text.split() if separator == " " else text.split(separator)
        try:
            [float(x) for x in fields]
        except ValueError:
            return text[:80]
        if len(fields) != columns:
            return text[:80]
    return ""
