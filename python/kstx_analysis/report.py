"""What an analysis gives back (its numbers, and the figure to save) and how the numbers are
printed: an aligned table per file, or JSON."""

import json
import math
from dataclasses import dataclass, field


@dataclass
class Result:
    kind: str
    files: list
    # Numbers describing the whole file (window, coarse values, frequency...).
    summary: dict
    # One dict per curve, channel or table; `columns` says which keys to print, in order.
    rows: list
    columns: list
    figure: object = field(default=None, repr=False)


def _cell(value):
    if isinstance(value, float):
        if math.isnan(value):
            return "-"
        return f"{value:.4g}" if abs(value) < 1e5 else f"{value:.6g}"
    return "-" if value is None else str(value)


def table(result):
    """The result as text: the files, the summary, then one aligned line per row."""
    lines = [f"{result.kind}: {', '.join(result.files)}"]
    for key, value in result.summary.items():
        lines.append(f"  {key} = {_cell(value)}")
    if result.rows:
        cells = [[_cell(row.get(c)) for c in result.columns] for row in result.rows]
        widths = [max(len(c), *(len(r[i]) for r in cells)) for i, c in enumerate(result.columns)]
        lines.append("  " + "  ".join(c.rjust(w) for c, w in zip(result.columns, widths)))
        for r in cells:
            lines.append("  " + "  ".join(v.rjust(w) for v, w in zip(r, widths)))
    return "\n".join(lines)


def _plain(value):
    # JSON has no NaN: a number that could not be determined is null.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if hasattr(value, "item"):
        return _plain(value.item())
    return value


def as_json(results):
    return json.dumps([_plain({"kind": r.kind, "files": r.files, "summary": r.summary,
                               "rows": r.rows}) for r in results], indent=1)
